// Checks ATIF documents against the ATIF-v1.8 rules: the schema beside this file,
// read by a general JSON-schema validator, and the rules that span several values.
//
// node validate.mjs DOCUMENT.json...
// Prints one line per problem, "FILE: PLACE: what is wrong", and nothing for a
// document that keeps every rule. Exits 0 once every file was read, 2 when one
// could not be read or parsed.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";

const here = dirname(fileURLToPath(import.meta.url));
const schema = JSON.parse(readFileSync(join(here, "atif-v1.8.schema.json"), "utf8"));
const ajv = new Ajv2020({ allErrors: true, strict: true, allowUnionTypes: true });
const check = ajv.compile(schema);

function spanning(document) {
  const problems = [];
  const steps = Array.isArray(document?.steps) ? document.steps : [];
  steps.forEach((step, index) => {
    const place = `/steps/${index}`;
    if (step?.step_id !== index + 1) problems.push(`${place}/step_id: is ${JSON.stringify(step?.step_id)}, not ${index + 1}`);
    const calls = Array.isArray(step?.tool_calls) ? step.tool_calls : [];
    const ids = new Set();
    calls.forEach((call, at) => {
      if (ids.has(call?.tool_call_id)) problems.push(`${place}/tool_calls/${at}: repeats the id ${JSON.stringify(call.tool_call_id)}`);
      ids.add(call?.tool_call_id);
    });
    const results = Array.isArray(step?.observation?.results) ? step.observation.results : [];
    results.forEach((result, at) => {
      const named = result?.source_call_id;
      if (named !== undefined && named !== null && !ids.has(named)) {
        problems.push(`${place}/observation/results/${at}/source_call_id: names ${JSON.stringify(named)}, no call of its step`);
      }
    });
  });
  const total = document?.final_metrics?.total_steps;
  if (total !== undefined && total !== steps.length) {
    problems.push(`/final_metrics/total_steps: is ${total}, the document has ${steps.length} steps`);
  }
  return problems;
}

let unreadable = false;
for (const file of process.argv.slice(2)) {
  let document;
  try {
    document = JSON.parse(readFileSync(file, "utf8"));
  } catch (error) {
    console.log(`${file}: cannot be read: ${error.message}`);
    unreadable = true;
    continue;
  }
  const problems = [];
  if (!check(document)) {
    for (const error of check.errors) {
      const detail = error.params && Object.keys(error.params).length ? ` ${JSON.stringify(error.params)}` : "";
      problems.push(`${error.instancePath || "/"}: ${error.message}${detail}`);
    }
  }
  problems.push(...spanning(document));
  for (const problem of problems) console.log(`${file}: ${problem}`);
}
process.exit(unreadable ? 2 : 0);
