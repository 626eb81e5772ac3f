ALTER TABLE widgets ADD COLUMN background_color TEXT;
