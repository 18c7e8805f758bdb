// The page's road for a typed command, outside the window: the reading's refusal, the rewrite for
// picked inputs and an output folder, the shown output file and the task the page submits.
// Reads [{ id, text, folder }] on stdin, writes [{ id, refused } | { id, task, outputFile }], refused being the page's message.
// The page's own modules are compiled as they are, with the TypeScript compiler of the install.
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const ts = require("typescript");

const source = path.join(__dirname, "..", "src");
const built = fs.mkdtempSync(path.join(os.tmpdir(), "workbench-road-"));
for (const file of ["lib/commandLine.ts", "lib/outputWords.ts", "lib/paths.ts", "pages/home/workbench.ts"]) {
  const text = fs.readFileSync(path.join(source, file), "utf8");
  const { outputText } = ts.transpileModule(text, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: true },
  });
  const target = path.join(built, file.replace(/\.ts$/u, ".js"));
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, outputText.replaceAll('require("@/lib/', `require("${path.join(built, "lib")}/`));
}
for (const json of fs.readdirSync(path.join(source, "lib")).filter((name) => name.endsWith(".json")))
  fs.copyFileSync(path.join(source, "lib", json), path.join(built, "lib", json));

const { commandRefusal, parseCommandLine, rewriteCommandLine, unescapeFilterPath } = require(path.join(built, "lib/commandLine.js"));
const { hasProtocol, isAbsolutePath } = require(path.join(built, "lib/outputWords.js"));
const { buildTaskRequest, refusalMessage } = require(path.join(built, "pages/home/workbench.js"));
const texts = JSON.parse(fs.readFileSync(path.join(__dirname, "..", "public", "locales", "en", "ffmpeg.json"), "utf8"));
// The page's English message, as i18next fills it in.
const t = (key, values = {}) =>
  key.split(".").reduce((at, part) => at[part], texts).replace(/\{\{(\w+)\}\}/gu, (_, name) => values[name]);

const rows = JSON.parse(fs.readFileSync(0, "utf8"));
const result = rows.map(({ id, text, folder }) => {
  const refusal = commandRefusal(text);
  if (refusal !== null) {
    const { key, values } = refusalMessage(refusal);
    return { id, refused: t(key, values) };
  }
  // The file dialog gives each plain input as an absolute path; a source such as a lavfi graph
  // or a pattern cannot be picked and stays as written.
  const written = parseCommandLine(text.trim()).inputPaths;
  const picked = written.map((input) =>
    isAbsolutePath(input) || hasProtocol(input) || /[%*?]/u.test(input) || !fs.existsSync(path.join(folder, input))
      ? input
      : path.join(folder, input),
  );
  // The sub-folders the page finds there (it asks the native side the same).
  const rewritten = rewriteCommandLine(text, picked, folder, Date.now(), (sub) => {
    try {
      return fs.statSync(path.join(folder, sub)).isDirectory();
    } catch {
      return false;
    }
  });
  const commandText = rewritten.warning ? text : rewritten.text;
  const outputFile = unescapeFilterPath(rewritten.warning ? (parseCommandLine(text).outputPaths[0] ?? "") : rewritten.outputPath);
  // Run's words: the text's, with what they read and write made whole in the folder.
  const task = buildTaskRequest(id, { commandText, outputFolder: folder, executable: "ffmpeg" });
  return { id, task, outputFile };
});
fs.rmSync(built, { recursive: true, force: true });
process.stdout.write(JSON.stringify(result));
