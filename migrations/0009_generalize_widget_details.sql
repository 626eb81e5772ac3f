CREATE TABLE widget_ratings (
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (widget_id, user_id)
);

INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at)
SELECT text_id, user_id, rating, created_at, updated_at FROM text_ratings;

CREATE TABLE widget_tags (
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    PRIMARY KEY (widget_id, tag_id)
);

INSERT INTO widget_tags (widget_id, tag_id, created_at)
SELECT text_id, tag_id, created_at FROM text_tags;

CREATE INDEX idx_widget_tags_tag_id ON widget_tags(tag_id);

CREATE TABLE comments_new (
    id TEXT PRIMARY KEY NOT NULL,
    widget_id TEXT NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    author_id TEXT NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO comments_new (id, widget_id, author_id, body, created_at, updated_at)
SELECT id, text_id, author_id, body, created_at, updated_at FROM comments;

DROP TABLE comments;
ALTER TABLE comments_new RENAME TO comments;

CREATE INDEX idx_comments_widget_id ON comments(widget_id);

DROP TABLE text_ratings;
DROP TABLE text_tags;
