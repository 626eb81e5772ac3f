#!/usr/bin/env bash
# The README's quick start, runnable as it stands: start Drelva first (scripts/run), then
#   bash docs/quickstart.sh
# Each block below the marker is one block of README.md's quick start, in the same order;
# tests/docs/quickstart_test.cpp runs this file against a started server and fails when the
# README's blocks and these differ.
set -euo pipefail

# --- quick start ---

API=${API:-http://127.0.0.1:4000}
DRELVA=${DRELVA:-build-release/drelva}

TOKEN=$(curl -s -X POST $API/api/auth/guest | jq -r .token)
AUTH="Authorization: Bearer $TOKEN"
JSON='Content-Type: application/json'
curl -s $API/api/users -H "$AUTH" | jq -r '.[].username'

FOLDER=$(curl -s -X POST $API/api/folders -H "$AUTH" -H "$JSON" \
  -d '{"name": "Projects", "color": "#FADCE0"}' | jq -r .id)
PAGE=$(curl -s -X POST $API/api/folders/$FOLDER/pages -H "$AUTH" -H "$JSON" \
  -d '{"name": "Roadmap", "icon": "star"}' | jq -r .id)
curl -s $API/api/folders/tree -H "$AUTH" | jq -c '.[] | {name, pages: [.pages[].name]}'

WIDGET=$(curl -s -X POST $API/api/pages/$PAGE/widgets -H "$AUTH" -H "$JSON" \
  -d '{"name": "Notes", "widget_type": "text"}' | jq -r .id)
curl -s -X PUT $API/api/widgets/$WIDGET/text -H "$AUTH" -H "$JSON" \
  -d '{"content": "Zebras and lighthouses: plan the coast trip."}' | jq -r .content

curl -s "$API/api/search/texts?q=lighthouses" -H "$AUTH" | jq -r '.[].snippet'
curl -s "$API/api/search/texts?q=lighthouse" -H "$AUTH" | jq -c .
curl -s "$API/api/search/advanced?q=road" -H "$AUTH" | jq -r '.[] | "\(.result_type): \(.page_name)"'

ACTIVE='.active as $id | .workspaces[] | select(.id == $id) | "active: \(.name)"'
"$DRELVA" invoke export_workspace --out $HOME/my-workspace.json
"$DRELVA" invoke import_workspace --arg-file text=$HOME/my-workspace.json | jq -r "$ACTIVE"
"$DRELVA" invoke switch_workspace '{"id": "default"}' | jq -r "$ACTIVE"

"$DRELVA" invoke export_folder "{\"folderId\": \"$FOLDER\", \"token\": \"$TOKEN\"}" --out $HOME/projects.json
PARENT=$(curl -s -X POST $API/api/folders -H "$AUTH" -H "$JSON" -d '{"name": "Archive"}' | jq -r .id)
"$DRELVA" invoke import_folder "{\"parentId\": \"$PARENT\", \"token\": \"$TOKEN\"}" --arg-file text=$HOME/projects.json
curl -s $API/api/folders/tree -H "$AUTH" | jq -c '.[] | {name, folders: [.children[].name]}'

MCP_TOKEN=$(curl -s -X POST $API/api/mcp/tokens -H "$AUTH" -H "$JSON" -d '{"name": "my laptop"}' | jq -r .token)
curl -s $API/mcp -H "Authorization: Bearer $MCP_TOKEN" -H "$JSON" \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | jq -r '[.result.tools[].name] | join(" ")'

echo '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":{"query":"lighthouses"}}}' |
  DRELVA_AUTH="Bearer $MCP_TOKEN" "$DRELVA" mcp-bridge $API/mcp | jq -r '.result.content[0].text | split("\n")[0]'
