// Runs the official Ollama client against BASE: list, a streamed pull, delete and, when
// MESSAGES (a JSON array) is given, a chat with MODEL. Prints what it read as one JSON line.
import { Ollama } from "ollama";

const [base, model, messagesJson] = process.argv.slice(2);
const client = new Ollama({ host: base });
const out = {};
out.list = await client.list();
out.pull = [];
for await (const event of await client.pull({ model, stream: true })) out.pull.push(event);
out.delete = await client.delete({ model });
if (messagesJson) {
  out.chat = await client.chat({ model, messages: JSON.parse(messagesJson), stream: false });
}
console.log(JSON.stringify(out));
