// Drives an MCP server over stdio with the official TypeScript SDK's client and
// reports what it saw as one JSON document on standard output.
//   node mcp_client.js PLAN.json
// PLAN: {"command": PATH, "args": [...], "env": {...}, "cwd": DIR,
//        "steps": [{"list": true} | {"call": NAME, "arguments": {...}, "progress": bool,
//                   "cancelAfterMs": N, "timeoutMs": N} | {"ping": true}]}
// Report: {"serverVersion", "instructions", "steps": [...], "stderr"}; a list step
// reports the tools and every inputSchema that ajv (draft 2020-12, strict) refuses
// to compile; a call step reports the result (or the error) and the progress
// notifications that arrived.
'use strict';
const fs = require('fs');
const {Client} = require('@modelcontextprotocol/sdk/client/index.js');
const {StdioClientTransport} = require('@modelcontextprotocol/sdk/client/stdio.js');
const Ajv2020 = require('ajv/dist/2020');

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const transport = new StdioClientTransport({
    command: plan.command,
    args: plan.args || [],
    env: {...process.env, ...(plan.env || {})},
    cwd: plan.cwd,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk.toString('utf8'); });
  const client = new Client({name: 'quelt-tests', version: '1.0.0'});
  const report = {steps: []};
  await client.connect(transport);
  report.serverVersion = client.getServerVersion();
  report.instructions = client.getInstructions();

  for (const step of plan.steps) {
    if (step.list) {
      const listed = await client.listTools();
      const schemaErrors = {};
      const ajv = new Ajv2020({strict: true, allErrors: true});
      for (const tool of listed.tools) {
        try {
          ajv.compile(tool.inputSchema);
        } catch (e) {
          schemaErrors[tool.name] = e.message;
        }
      }
      report.steps.push({tools: listed.tools, schemaErrors});
    } else if (step.ping) {
      const started = Date.now();
      await client.ping();
      report.steps.push({pong: true, ms: Date.now() - started});
    } else if (step.call) {
      const progress = [];
      const controller = new AbortController();
      const options = {
        timeout: step.timeoutMs || 120000,
        resetTimeoutOnProgress: true,
        signal: controller.signal,
      };
      if (step.progress) options.onprogress = (p) => progress.push(p);
      if (step.cancelAfterMs !== undefined) setTimeout(() => controller.abort('enough'), step.cancelAfterMs);
      const entry = {call: step.call, progress};
      try {
        entry.result = await client.callTool({name: step.call, arguments: step.arguments || {}}, undefined, options);
      } catch (e) {
        entry.error = {message: String(e.message || e), code: e.code};
      }
      report.steps.push(entry);
    }
  }
  await client.close();
  report.stderr = stderr;
  process.stdout.write(JSON.stringify(report) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({fatal: String((e && e.stack) || e)}) + '\n');
  process.exit(1);
});
