-- A check cannot be widened in place: rebuild widgets and every table that references it, so
-- that dropping the old table cascades into nothing (a cascade into texts would touch texts_fts).
ALTER TABLE widgets RENAME TO widgets_old;

CREATE TABLE widgets (
    id TEXT PRIMARY KEY NOT NULL,
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    widget_type TEXT NOT NULL CHECK (widget_type IN ('text', 'code', 'diagram', 'table', 'map', 'website', 'richtext', 'drawio', 'calendar', 'aichat')),
    order_index INTEGER NOT NULL DEFAULT 0,
    column_span INTEGER NOT NULL DEFAULT 4,
    row_span INTEGER NOT NULL DEFAULT 2,
    column_offset INTEGER,
    data TEXT,
    background_color TEXT,
    read_only INTEGER NOT NULL DEFAULT 0,
    remote_widget_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, data, background_color, read_only, remote_widget_id, created_at, updated_at)
SELECT id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, data, background_color, read_only, remote_widget_id, created_at, updated_at FROM widgets_old;

-- rowid is copied explicitly so texts_fts stays aligned with the rows it indexes.
CREATE TABLE texts_new (
    widget_id TEXT PRIMARY KEY NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    content_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO texts_new (rowid, widget_id, content, content_json, created_at, updated_at)
SELECT rowid, widget_id, content, content_json, created_at, updated_at FROM texts;

DROP TABLE texts;
ALTER TABLE texts_new RENAME TO texts;

CREATE TRIGGER texts_ai AFTER INSERT ON texts BEGIN
    INSERT INTO texts_fts(rowid, content) VALUES (new.rowid, new.content);
END;

CREATE TRIGGER texts_ad AFTER DELETE ON texts BEGIN
    INSERT INTO texts_fts(texts_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;

CREATE TRIGGER texts_au AFTER UPDATE ON texts BEGIN
    INSERT INTO texts_fts(texts_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
    INSERT INTO texts_fts(rowid, content) VALUES (new.rowid, new.content);
END;

CREATE TABLE comments_new (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    author_id TEXT NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO comments_new (id, widget_id, author_id, body, created_at, updated_at)
SELECT id, widget_id, author_id, body, created_at, updated_at FROM comments;

DROP TABLE comments;
ALTER TABLE comments_new RENAME TO comments;

CREATE TABLE widget_tags_new (
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    PRIMARY KEY (widget_id, tag_id)
);

INSERT INTO widget_tags_new (widget_id, tag_id, created_at)
SELECT widget_id, tag_id, created_at FROM widget_tags;

DROP TABLE widget_tags;
ALTER TABLE widget_tags_new RENAME TO widget_tags;

CREATE TABLE widget_ratings_new (
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (widget_id, user_id)
);

INSERT INTO widget_ratings_new (widget_id, user_id, rating, created_at, updated_at)
SELECT widget_id, user_id, rating, created_at, updated_at FROM widget_ratings;

DROP TABLE widget_ratings;
ALTER TABLE widget_ratings_new RENAME TO widget_ratings;

DROP TABLE widgets_old;

CREATE INDEX idx_widgets_page_id ON widgets(page_id);
CREATE INDEX idx_comments_widget_id ON comments(widget_id);
CREATE INDEX idx_widget_tags_tag_id ON widget_tags(tag_id);

CREATE TABLE user_api_keys (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    provider TEXT NOT NULL CHECK (provider IN ('openai', 'anthropic')),
    encrypted_key TEXT NOT NULL,
    nonce TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, provider)
);

CREATE TABLE ai_chat_sessions (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    mode TEXT NOT NULL DEFAULT 'free' CHECK (mode IN ('byok', 'free', 'local')),
    provider TEXT,
    model TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE UNIQUE INDEX idx_ai_chat_sessions_widget_id ON ai_chat_sessions(widget_id);

CREATE TABLE ai_chat_messages (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES ai_chat_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_ai_chat_messages_session_id ON ai_chat_messages(session_id);
