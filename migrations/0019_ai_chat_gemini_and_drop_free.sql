CREATE TABLE user_api_keys_new (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    provider TEXT NOT NULL CHECK (provider IN ('openai', 'anthropic', 'gemini')),
    encrypted_key TEXT NOT NULL,
    nonce TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, provider)
);

INSERT INTO user_api_keys_new (user_id, provider, encrypted_key, nonce, created_at, updated_at)
SELECT user_id, provider, encrypted_key, nonce, created_at, updated_at FROM user_api_keys;

DROP TABLE user_api_keys;
ALTER TABLE user_api_keys_new RENAME TO user_api_keys;

-- Free sessions become bring-your-own-key sessions with no provider chosen yet.
-- ai_chat_messages is rebuilt against the new sessions table before the old one goes, so no
-- message is lost to a cascade.
CREATE TABLE ai_chat_sessions_new (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    mode TEXT NOT NULL DEFAULT 'byok' CHECK (mode IN ('byok', 'local')),
    provider TEXT,
    model TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO ai_chat_sessions_new (id, widget_id, mode, provider, model, created_at, updated_at)
SELECT id, widget_id,
       CASE WHEN mode = 'free' THEN 'byok' ELSE mode END,
       CASE WHEN mode = 'free' THEN NULL ELSE provider END,
       CASE WHEN mode = 'free' THEN NULL ELSE model END,
       created_at, updated_at FROM ai_chat_sessions;

CREATE TABLE ai_chat_messages_new (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES ai_chat_sessions_new(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    created_at TEXT NOT NULL
);

INSERT INTO ai_chat_messages_new (id, session_id, role, content, created_at)
SELECT id, session_id, role, content, created_at FROM ai_chat_messages;

DROP TABLE ai_chat_messages;
DROP TABLE ai_chat_sessions;
ALTER TABLE ai_chat_sessions_new RENAME TO ai_chat_sessions;
ALTER TABLE ai_chat_messages_new RENAME TO ai_chat_messages;

CREATE UNIQUE INDEX idx_ai_chat_sessions_widget_id ON ai_chat_sessions(widget_id);
CREATE INDEX idx_ai_chat_messages_session_id ON ai_chat_messages(session_id);
