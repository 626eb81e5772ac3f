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

CREATE VIEW page_effective_access AS
SELECT p.id AS page_id, p.creator_id AS user_id, 'write' AS access_level, 'creator' AS source
FROM pages p
UNION ALL
SELECT pua.page_id, pua.user_id, pua.access_level, 'user'
FROM page_user_access pua
UNION ALL
SELECT pta.page_id, tm.user_id, pta.access_level, 'team'
FROM page_team_access pta
JOIN team_members tm ON tm.team_id = pta.team_id;
