// Sends one chat turn with a provider's official SDK and prints what the SDK read from the reply.
// Usage: node check.mjs '{"provider":"openai","base":"http://127.0.0.1:N","key":"k","model":"m","history":[...]}'
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";

const a = JSON.parse(process.argv[2]);
let answer;
if (a.provider === "openai") {
  const client = new OpenAI({ apiKey: a.key, baseURL: a.base + "/v1", maxRetries: 0 });
  const r = await client.chat.completions.create({ model: a.model, messages: a.history });
  answer = r.choices[0].message.content;
} else if (a.provider === "anthropic") {
  const client = new Anthropic({ apiKey: a.key, baseURL: a.base, maxRetries: 0 });
  const r = await client.messages.create({ model: a.model, max_tokens: 4096, messages: a.history });
  answer = r.content[0].text;
} else {
  const ai = new GoogleGenAI({ apiKey: a.key, apiVersion: "v1beta", httpOptions: { baseUrl: a.base } });
  const contents = a.history.map((m) => ({
    role: m.role === "assistant" ? "model" : "user",
    parts: [{ text: m.content }],
  }));
  const r = await ai.models.generateContent({ model: a.model, contents });
  answer = r.candidates[0].content.parts[0].text;
}
process.stdout.write(JSON.stringify({ answer }) + "\n");
