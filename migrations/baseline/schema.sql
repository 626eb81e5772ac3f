-- baseline: migrations 1 to 30
CREATE TABLE users (
    id TEXT PRIMARY KEY NOT NULL,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at TEXT NOT NULL
, name TEXT, surname TEXT, email TEXT, email_verified INTEGER NOT NULL DEFAULT 1, google_sub TEXT, show_guest_pages INTEGER NOT NULL DEFAULT 0);
CREATE TABLE documents (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    owner_id TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX idx_users_email_unique ON users(email) WHERE email IS NOT NULL;
CREATE TABLE folders (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES folders(id) ON DELETE RESTRICT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
, color TEXT);
CREATE INDEX idx_folders_parent_id ON folders(parent_id);
CREATE TABLE pages (
    id TEXT PRIMARY KEY NOT NULL,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE RESTRICT,
    name TEXT NOT NULL,
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
, visibility TEXT NOT NULL DEFAULT 'private' CHECK (visibility IN ('private', 'public')), read_only INTEGER NOT NULL DEFAULT 0, shared INTEGER NOT NULL DEFAULT 0, remote_page_id TEXT, remote_folder_id TEXT, last_synced_at TEXT, sync_error TEXT, color TEXT, icon TEXT, synced_by TEXT REFERENCES users(id) ON DELETE SET NULL);
CREATE INDEX idx_pages_folder_id ON pages(folder_id);
CREATE INDEX idx_pages_creator_id ON pages(creator_id);
CREATE VIRTUAL TABLE texts_fts USING fts5(content, content='texts', content_rowid='rowid');
CREATE TABLE tags (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
CREATE TABLE teams (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE team_members (
    team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    PRIMARY KEY (team_id, user_id)
);
CREATE INDEX idx_team_members_user_id ON team_members(user_id);
CREATE TABLE page_user_access (
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    access_level TEXT NOT NULL CHECK (access_level IN ('read', 'write')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (page_id, user_id)
);
CREATE INDEX idx_page_user_access_user_id ON page_user_access(user_id);
CREATE TABLE page_team_access (
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    access_level TEXT NOT NULL CHECK (access_level IN ('read', 'write')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (page_id, team_id)
);
CREATE INDEX idx_page_team_access_team_id ON page_team_access(team_id);
CREATE TABLE page_ratings (
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (page_id, user_id)
);
CREATE TABLE page_tags (
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    PRIMARY KEY (page_id, tag_id)
);
CREATE INDEX idx_page_tags_tag_id ON page_tags(tag_id);
CREATE TABLE page_comments (
    id TEXT PRIMARY KEY NOT NULL,
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    author_id TEXT NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_page_comments_page_id ON page_comments(page_id);
CREATE TABLE "user_api_keys" (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    provider TEXT NOT NULL CHECK (provider IN ('openai', 'anthropic', 'gemini')),
    encrypted_key TEXT NOT NULL,
    nonce TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, provider)
);
CREATE TABLE widgets (
    id TEXT PRIMARY KEY NOT NULL,
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    widget_type TEXT NOT NULL CHECK (widget_type IN ('text', 'code', 'diagram', 'table', 'map', 'website', 'richtext', 'drawio', 'calendar', 'aichat', 'scrum')),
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
CREATE TABLE "texts" (
    widget_id TEXT PRIMARY KEY NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    content_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
, yjs_state BLOB);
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
CREATE TABLE "comments" (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    author_id TEXT NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE "widget_tags" (
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    PRIMARY KEY (widget_id, tag_id)
);
CREATE TABLE "widget_ratings" (
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (widget_id, user_id)
);
CREATE TABLE "ai_chat_sessions" (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    mode TEXT NOT NULL DEFAULT 'byok' CHECK (mode IN ('byok', 'local')),
    provider TEXT,
    model TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE "ai_chat_messages" (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES "ai_chat_sessions"(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX idx_ai_chat_sessions_widget_id ON ai_chat_sessions(widget_id);
CREATE INDEX idx_ai_chat_messages_session_id ON ai_chat_messages(session_id);
CREATE INDEX idx_widgets_page_id ON widgets(page_id);
CREATE INDEX idx_comments_widget_id ON comments(widget_id);
CREATE INDEX idx_widget_tags_tag_id ON widget_tags(tag_id);
CREATE TABLE text_templates (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    content_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, name)
);
CREATE INDEX idx_text_templates_user_id ON text_templates(user_id);
CREATE TABLE text_versions (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    author_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    content TEXT NOT NULL DEFAULT '',
    content_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_text_versions_widget_id ON text_versions(widget_id, created_at);
CREATE TABLE cloud_sessions (
    user_id TEXT PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE VIEW page_effective_access AS
SELECT p.id AS page_id, p.creator_id AS user_id, 'write' AS access_level, 'creator' AS source
FROM pages p
UNION ALL
SELECT pua.page_id, pua.user_id, pua.access_level, 'user'
FROM page_user_access pua
UNION ALL
SELECT pta.page_id, tm.user_id, pta.access_level, 'team'
FROM page_team_access pta
JOIN team_members tm ON tm.team_id = pta.team_id
UNION ALL
SELECT p.id, u.id, 'read', 'public'
FROM pages p
CROSS JOIN users u
WHERE p.visibility = 'public'
UNION ALL
SELECT p.id, u.id, 'write', 'guest'
FROM pages p
JOIN users g ON g.id = p.creator_id AND g.username = 'guest'
JOIN users u ON u.show_guest_pages = 1 AND u.id <> g.id;
CREATE TABLE mcp_tokens (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('personal', 'oauth')),
    name TEXT NOT NULL,
    client_id TEXT,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT,
    refresh_hash TEXT UNIQUE,
    refresh_expires_at TEXT,
    created_at TEXT NOT NULL,
    last_used_at TEXT
);
CREATE INDEX idx_mcp_tokens_user ON mcp_tokens(user_id);
CREATE TABLE mcp_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL
);
INSERT INTO "mcp_settings" VALUES(1,1,'1970-01-01T00:00:00Z');
