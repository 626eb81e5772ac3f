CREATE TABLE texts (
    widget_id TEXT PRIMARY KEY NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- The index is keyed by the hidden rowid of texts; the text itself stays in texts.
CREATE VIRTUAL TABLE texts_fts USING fts5(content, content='texts', content_rowid='rowid');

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

CREATE TABLE text_ratings (
    text_id TEXT NOT NULL REFERENCES texts(widget_id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (text_id, user_id)
);

CREATE TABLE tags (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);

CREATE TABLE text_tags (
    text_id TEXT NOT NULL REFERENCES texts(widget_id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    PRIMARY KEY (text_id, tag_id)
);

CREATE INDEX idx_text_tags_tag_id ON text_tags(tag_id);

CREATE TABLE comments (
    id TEXT PRIMARY KEY NOT NULL,
    text_id TEXT NOT NULL REFERENCES texts(widget_id) ON DELETE CASCADE,
    author_id TEXT NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_comments_text_id ON comments(text_id);
