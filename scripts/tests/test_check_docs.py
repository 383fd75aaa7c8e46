"""The documents' check against a small tree (check-docs/) whose documents are true, each case
planting one stale sentence of a kind readers found in the documents."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "check-docs")
SCRIPT = os.path.join(HERE, "..", "check-docs")
_loader = importlib.machinery.SourceFileLoader("check_docs", SCRIPT)
_spec = importlib.util.spec_from_loader("check_docs", _loader)
check_docs = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_docs)

# A line added to a document, and the fault the check must name.
STALE = [
    # the text's old road: the rich layer's own send is gone, the outbox's remains
    ("README.md", "It calls `rich_send::send_text`.", "no C++ name `rich_send::send_text`"),
    ("README.md", "Then `sealed::send` posts it.", "no C++ name `sealed::send`"),
    ("README.md", "Under `zolt_client::gone::`.", "no C++ name `zolt_client::gone::`"),
    ("README.md", "The page (`app/ui/rich-send.js`) sends.", "no file `app/ui/rich-send.js`"),
    ("README.md", "- `text_send.cpp` is slow.", "no file `text_send.cpp`"),
    ("README.md", "It calls `invoke('send_rich', {text})`.", "no page command `send_rich`"),
    ("README.md", "- The `outbox_clear` command waits.", "no page command `outbox_clear`"),
    ("README.md", "The commands `status`, `send_photo` and `send_text`.", "no page command `send_photo`"),
    ("README.md", "The page's `sendPlainText` is a fallback.", "no name `sendPlainText` in the code"),
    ("README.md", "It keeps `keep_plain` first.", "no name `keep_plain` in the code"),
]

# The kinds of stale sentence readers found: (kind, document, the text replaced or None to add a
# line at the end, the new text, the start of the fault the check must give on that line).
PLANTED = [
    ("a removed function", "README.md", None, "It calls `rich_send::send_text`.",
     "no C++ name `rich_send::send_text`"),
    ("a missing file", "README.md", None, "The page (`app/ui/rich-send.js`) sends.",
     "no file `app/ui/rich-send.js`"),
    ("a misspelt command", "README.md", None, "It calls `invoke('send_txt', {text})`.",
     "no page command `send_txt`"),
    ("a missing name", "README.md", None, "The page's `sendPlainText` is a fallback.",
     "no name `sendPlainText` in the code"),
    ("a wrong header path", "README.md", None, "Declared in `zolt_client/sealed/seal.hpp`.",
     "no file `zolt_client/sealed/seal.hpp`"),
    ("a wrong road through an existing command: its table", "README.md", "(`src/lib/table.cpp`)",
     "(`src/rich/table.cpp`)", "the page command `send_text` is declared in `app/src/lib/table.cpp`, "
     "not `src/rich/table.cpp`"),
    ("a wrong road through an existing command: its caller", "README.md",
     "makes `invoke('send_text', {conversation, text})`", "makes `invoke('send_file', {conversation, text})`",
     "the road goes to `send_file` from `sendMessage`"),
    ("a stale figure: its benchmark is gone", "docs/performance.md", "`BM_SendText` |", "`BM_SendTexts` |",
     "no benchmark `BM_SendTexts`"),
    ("a stale figure: its line is no longer printed", "docs/performance.md", '"sending … texts, each"',
     '"sending … messages, each"', 'no benchmark prints "sending … messages, each"'),
    ("a stale figure: its constant changed", "docs/performance.md", "a batch of 20 (`kBatch`)",
     "a batch of 10 (`kBatch`)", "the document says 10 for `kBatch`, the source says 20"),
    ("a stale figure: no date", "docs/performance.md", "| 3 | 2026-12-20 |", "| 3 | last week |",
     "the figure has no date"),
    ("a behaviour without its test", "docs/limits.md", None, "- A text is sent at most twice.",
     "this gap names no test"),
    ("a behaviour whose test is gone", "docs/limits.md", "(test:\n  `Outbox.ARefusedTextWaits`)",
     "(test:\n  `Outbox.ARefusedTextWaitsForever`)", "no test `Outbox.ARefusedTextWaitsForever`"),
    ("a behaviour whose page test was renamed", "docs/limits.md", '"a text the backend\n  queued"',
     '"a text the backend\n  kept"', "no test in `chat.test.mjs` begins \"a text the backend kept\""),
    ("a road's step without its test", "README.md", None, "3. `sealed::deliver` posts the text.",
     "this road's step names no test"),
    ("a road's step that says it is not tested", "README.md", None,
     "3. `sealed::deliver` posts the text (not tested: it is plain).", "this road's step names no test"),
    ("a limit", "docs/limits.md", "| texts waiting | at most 256 |", "| texts waiting | at most 200 |",
     "the table \"bounds\" is not what the constants give"),
    ("a wrong constant", "docs/limits.md", "after 2 s (`kRetryMs`)", "after 3 s (`kRetryMs`)",
     "the document says 3 s for `kRetryMs`, the source says 2000 ms"),
    ("a function that exists but is not on the road", "README.md", "That calls `sealed::deliver`",
     "That calls `rich_send::keep_typed`", "the road goes to `rich_send::keep_typed` from"),
    ("a line number", "README.md", None, "It is in `outbox.cpp:12`.", "a line number"),
    ("a line number in words", "README.md", None, "See `app/ui/chat.js` around 40.", "a line number"),
    ("a line number of a section", "README.md", None, "Its lines 3-5 say so.", "a line number"),
]


class CheckDocsTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp()
        shutil.copytree(FIXTURE, self.root, dirs_exist_ok=True)
        self.generated = os.path.join(self.root, "limits-generated.md")

    def tearDown(self):
        shutil.rmtree(self.root)

    def check(self):
        return check_docs.check(self.root, self.generated)

    def read(self, doc):
        with open(os.path.join(self.root, doc), encoding="utf-8") as f:
            return f.read()

    def write(self, doc, text):
        with open(os.path.join(self.root, doc), "w", encoding="utf-8") as f:
            f.write(text)

    def test_true_documents_pass(self):
        self.assertEqual(self.check(), [])

    def test_each_stale_name_fails_with_its_line(self):
        for doc, line, fault in STALE:
            with self.subTest(line=line):
                before = self.read(doc)
                number = before.count("\n") + 2
                self.write(doc, before + "\n" + line + "\n")
                try:
                    self.assertEqual(self.check(), [f"{doc}:{number}: {fault}"])
                finally:
                    self.write(doc, before)

    def test_each_planted_kind_fails_on_its_line(self):
        for kind, doc, old, new, fault in PLANTED:
            with self.subTest(kind=kind):
                before = self.read(doc)
                if old is None:
                    after = before + "\n" + new + "\n"
                    number = before.count("\n") + 2
                else:
                    self.assertEqual(before.count(old), 1, old)
                    after = before.replace(old, new)
                    number = before[:before.index(old)].count("\n") + 1
                self.write(doc, after)
                try:
                    faults = self.check()
                    self.assertEqual(len(faults), 1, faults)
                    self.assertTrue(faults[0].startswith(f"{doc}:{number}: {fault}"), faults[0])
                finally:
                    self.write(doc, before)

    def test_a_removed_function_makes_its_mention_stale(self):
        # The same documents, the code changed under them: `keep_typed` is gone.
        for path in (("zolt-client", "rich_send", "src", "text.cpp"), ("zolt-client", "messaging", "src", "outbox.cpp")):
            path = os.path.join(self.root, *path)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("keep_typed", "keep_text"))
        self.assertEqual(self.check(), ["README.md:5: no C++ name `rich_send::keep_typed`"])

    def test_a_renamed_test_makes_the_sentences_naming_it_stale(self):
        path = os.path.join(self.root, "app", "tests", "send_test.cpp")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("ATextGoesOutOnce", "ATextGoesOut"))
        faults = self.check()
        self.assertEqual([f.split(": ")[0] for f in faults], ["README.md:12", "README.md:20"])
        self.assertTrue(all("no test `Send.ATextGoesOutOnce`" in f for f in faults), faults)

    def test_a_changed_constant_makes_its_sentence_and_its_table_stale(self):
        # A constant quoted in prose: the sentence is stale.
        path = os.path.join(self.root, "zolt-client", "messaging", "include", "zolt_client", "messaging",
                            "outbox.hpp")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("kRetryMs = 2'000", "kRetryMs = 5'000"))
        self.assertEqual(self.check(), ["docs/limits.md:5: the document says 2 s for `kRetryMs`, the source "
                                        "says 5000 ms (`zolt-client/messaging/include/zolt_client/messaging/"
                                        "outbox.hpp`): write what the constant is"])
        # A bound of a generated table: what the generator writes differs, and --regenerate mends it.
        with open(self.generated, encoding="utf-8") as f:
            text = f.read()
        with open(self.generated, "w", encoding="utf-8") as f:
            f.write(text.replace("at most 256", "at most 512"))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("kRetryMs = 5'000", "kRetryMs = 2'000"))
        faults = [f for f in self.check() if "bounds" in f]
        self.assertEqual(len(faults), 1, faults)
        self.assertIn('it says "| texts waiting | at most 256 | `outbox::kMaxWaiting` |" where `zolt_devhost '
                      '--limits` writes "| texts waiting | at most 512 | `outbox::kMaxWaiting` |"', faults[0])
        self.assertIn("scripts/check-docs --regenerate", faults[0])
        written = subprocess.run([sys.executable, SCRIPT, self.root, "--generated", self.generated, "--regenerate"],
                                 capture_output=True, text=True)
        self.assertIn("at most 512", self.read("docs/limits.md"))
        self.assertNotIn("bounds", written.stdout)

    def test_the_generated_tables_must_be_there_to_compare(self):
        os.remove(self.generated)
        faults = self.check()
        self.assertEqual(len(faults), 1)
        self.assertIn("no generated tables: build zolt_devhost", faults[0])

    def test_the_command_line_fails_with_each_stale_name_and_passes_without(self):
        command = [sys.executable, SCRIPT, self.root, "--generated", self.generated]
        clean = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual((clean.returncode, clean.stdout), (0, ""))
        with open(os.path.join(self.root, "docs", "limits.md"), "a", encoding="utf-8") as f:
            f.write("- `rich_send::send_text` and `gone.js` (test: `Send.ATextGoesOutOnce`).\n")
        stale = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(stale.returncode, 1)
        self.assertEqual(stale.stdout.splitlines(), ["docs/limits.md:14: no C++ name `rich_send::send_text`",
                                                     "docs/limits.md:14: no file `gone.js`"])

    def test_documents_outside_the_scope_are_not_read(self):
        # Only README.md files and docs/*.md are the documents.
        os.makedirs(os.path.join(self.root, "notes"))
        with open(os.path.join(self.root, "notes", "todo.md"), "w", encoding="utf-8") as f:
            f.write("`gone.cpp`, `chat.js:3`, (test: `Gone.Test`)\n")
        self.assertEqual(self.check(), [])


if __name__ == "__main__":
    unittest.main()
