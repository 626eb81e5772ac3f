-- The seeded local account becomes the guest account, unless a guest already exists.
UPDATE users
SET username = 'guest', password_hash = '!rp-iollhxeh-rpzyx-wazyvhg'
WHERE username = 'admin' AND email IS NULL
  AND NOT EXISTS (SELECT 1 FROM users WHERE username = 'guest');

-- Guest pages do not sync.
UPDATE pages
SET shared = 0, sync_error = NULL
WHERE creator_id IN (SELECT id FROM users WHERE username = 'guest');
