// Connects the official MCP client to a running Drelva and prints what it saw as one JSON line.
//   node check.mjs http  <mcp url> <token>
//   node check.mjs stdio <drelva executable> <mcp url> <token>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [mode, ...rest] = process.argv.slice(2);
let transport;
if (mode === "http") {
  const [url, token] = rest;
  transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
} else if (mode === "stdio") {
  const [bin, url, token] = rest;
  transport = new StdioClientTransport({
    command: bin,
    args: ["mcp-bridge", url],
    env: { PATH: process.env.PATH ?? "", DRELVA_AUTH: `Bearer ${token}` },
    stderr: "pipe",
  });
} else {
  console.error("usage: check.mjs http URL TOKEN | stdio BIN URL TOKEN");
  process.exit(2);
}

const client = new Client({ name: "drelva-oracle", version: "0.0.0" });
try {
  await client.connect(transport);
  const tools = await client.listTools();
  const ping = await client.ping();
  const call = await client.callTool({ name: "No_Such_Tool", arguments: {} });
  console.log(
    JSON.stringify({
      protocolVersion: transport.protocolVersion ?? null,
      server: client.getServerVersion(),
      capabilities: client.getServerCapabilities(),
      instructionsLength: Buffer.byteLength(client.getInstructions() ?? "", "utf8"),
      tools: tools.tools.map((t) => t.name),
      ping,
      call,
    }),
  );
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(String(e && e.stack ? e.stack : e));
  try {
    await client.close();
  } catch {}
  process.exit(1);
}
