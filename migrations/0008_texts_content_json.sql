ALTER TABLE texts ADD COLUMN content_json TEXT;
