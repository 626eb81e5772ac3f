// Builds a page with every kind of widget through the official MCP client, then searches and
// reads it back. Prints one JSON object: every call's name, arguments and result, in order.
//   node scenario.mjs <mcp url> <token> <markdown>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, markdown] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "drelva-scenario", version: "0.0.0" });
const calls = [];

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content?.[0]?.text ?? "";
  calls.push({ name, args, isError: result.isError === true, text });
  if (result.isError) throw new Error(`${name} failed: ${text}`);
  return text;
}
const idOf = (text, key) => {
  const m = text.match(new RegExp(`${key}: ([^)]+)\\)`));
  if (!m) throw new Error(`no ${key} in: ${text}`);
  return m[1];
};

const diagram =
  '<mxGraphModel><root><mxCell id="0"/><mxCell id="1" parent="0"/>' +
  '<mxCell id="2" value="Start" vertex="1" parent="1"><mxGeometry x="10" y="10" width="80" height="40" as="geometry"/></mxCell>' +
  "</root></mxGraphModel>";

try {
  await client.connect(transport);
  const folder = idOf(await call("create_folder", { name: "Scenario" }), "folder_id");
  const page = idOf(await call("create_page", { folder_id: folder, name: "Launch plan", content: "Kick-off notes" }), "page_id");
  const ids = {};
  ids.text = idOf(await call("add_text_widget", { page_id: page, name: "Notes", content: markdown }), "widget_id");
  ids.diagram = idOf(await call("add_diagram", { page_id: page, name: "Flow", xml: "```xml\n" + diagram + "\n```" }), "widget_id");
  ids.code = idOf(
    await call("add_code_widget", { page_id: page, name: "Script", code: "print('hi')", language: "python" }),
    "widget_id",
  );
  ids.table = idOf(
    await call("add_table_widget", { page_id: page, name: "Budget", rows: [["Item", "Cost"], ["Venue", 1200]] }),
    "widget_id",
  );
  ids.website = idOf(await call("add_website_widget", { page_id: page, name: "Site", url: "https://example.org" }), "widget_id");
  ids.calendar = idOf(
    await call("add_calendar", {
      page_id: page,
      name: "Dates",
      view: "week",
      events: [{ title: "Launch", start: "2026-10-08T14:00:00+02:00", duration_minutes: 90 }],
    }),
    "widget_id",
  );
  await call("add_calendar_events", {
    widget_id: ids.calendar,
    events: [{ title: "Offsite", start: "2026-10-01", end: "2026-10-02", all_day: true }],
  });
  ids.scrum = idOf(
    await call("add_scrum_board", {
      page_id: page,
      name: "Board",
      tasks: [{ title: "Book venue", priority: "high", points: 3 }],
    }),
    "widget_id",
  );
  await call("add_scrum_tasks", {
    widget_id: ids.scrum,
    tasks: [{ title: "Send invites", column: "In Progress", color: "teal" }],
  });
  const board = await call("read_widget", { widget_id: ids.scrum });
  const task = board.match(/Book venue \([^)]*\) task_id: (\S+)/)[1];
  await call("update_scrum_task", { widget_id: ids.scrum, task_id: task, task: { column: "done" } });
  await call("update_diagram", { widget_id: ids.diagram, xml: diagram.replace("Start", "Begin") });

  const search = await call("search", { query: "zeppelin" });
  const pages = await call("list_pages", {});
  const pageText = await call("get_page", { page_id: page });
  const reads = {};
  for (const [kind, id] of Object.entries(ids)) reads[kind] = await call("read_widget", { widget_id: id });

  console.log(JSON.stringify({ folder, page, ids, search, pages, page_text: pageText, reads, calls }));
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(String(e && e.stack ? e.stack : e));
  console.error(JSON.stringify(calls));
  try {
    await client.close();
  } catch {}
  process.exit(1);
}
