ALTER TABLE users ADD COLUMN show_guest_pages INTEGER NOT NULL DEFAULT 0;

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
SELECT p.id, u.id, 'write', 'guest'
FROM pages p
JOIN users g ON g.id = p.creator_id AND g.username = 'guest'
JOIN users u ON u.show_guest_pages = 1 AND u.id <> g.id;
