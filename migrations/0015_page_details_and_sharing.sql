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

ALTER TABLE pages ADD COLUMN visibility TEXT NOT NULL DEFAULT 'private' CHECK (visibility IN ('private', 'public'));

DROP VIEW page_effective_access;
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
WHERE p.visibility = 'public';
