ALTER TABLE pages ADD COLUMN shared INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN remote_page_id TEXT;
ALTER TABLE pages ADD COLUMN remote_folder_id TEXT;
ALTER TABLE pages ADD COLUMN last_synced_at TEXT;
ALTER TABLE pages ADD COLUMN sync_error TEXT;
ALTER TABLE widgets ADD COLUMN remote_widget_id TEXT;

-- Pages of the seeded local account are open to every other account.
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
WHERE p.visibility = 'public'
UNION ALL
SELECT p.id, u.id, 'write', 'seeded'
FROM pages p
JOIN users s ON s.id = p.creator_id AND s.username = 'admin' AND s.email IS NULL
JOIN users u ON u.id <> s.id;
