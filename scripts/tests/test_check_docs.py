"""The documents' check against a small tree (check-docs/) whose documents are true, each case
planting one stale name in it."""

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
_loader = importlib.machinery.SourceFileLoader("check_docs", os.path.join(HERE, "..", "check-docs"))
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
    ("docs/limits.md", "- `text_send.cpp` is slow.", "no file `text_send.cpp`"),
    ("README.md", "It calls `invoke('send_rich', {text})`.", "no page command `send_rich`"),
    ("docs/limits.md", "- The `outbox_clear` command waits.", "no page command `outbox_clear`"),
    ("README.md", "The commands `status`, `send_file` and `send_text`.", "no page command `send_file`"),
    ("README.md", "The page's `sendPlainText` is a fallback.", "no name `sendPlainText` in the code"),
    ("README.md", "It keeps `keep_plain` first.", "no name `keep_plain` in the code"),
]


class CheckDocsTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp()
        shutil.copytree(FIXTURE, self.root, dirs_exist_ok=True)

    def tearDown(self):
        shutil.rmtree(self.root)

    def test_true_documents_pass(self):
        self.assertEqual(check_docs.check(self.root), [])

    def test_each_stale_name_fails_with_its_line(self):
        for doc, line, fault in STALE:
            with self.subTest(line=line):
                path = os.path.join(self.root, doc)
                with open(path, encoding="utf-8") as f:
                    before = f.read()
                number = before.count("\n") + 1
                with open(path, "a", encoding="utf-8") as f:
                    f.write(line + "\n")
                try:
                    self.assertEqual(check_docs.check(self.root), [f"{doc}:{number}: {fault}"])
                finally:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(before)

    def test_a_removed_function_makes_its_mention_stale(self):
        # The same documents, the code changed under them: `keep_typed` is gone.
        path = os.path.join(self.root, "zolt-client", "rich_send", "src", "text.cpp")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("keep_typed", "keep_text"))
        path = os.path.join(self.root, "zolt-client", "messaging", "src", "outbox.cpp")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("keep_typed", "keep_text"))
        self.assertEqual(check_docs.check(self.root),
                         ["README.md:5: no C++ name `rich_send::keep_typed`"])

    def test_the_command_line_fails_with_each_stale_name_and_passes_without(self):
        script = os.path.join(HERE, "..", "check-docs")
        clean = subprocess.run([sys.executable, script, self.root], capture_output=True, text=True)
        self.assertEqual((clean.returncode, clean.stdout), (0, ""))
        with open(os.path.join(self.root, "docs", "limits.md"), "a", encoding="utf-8") as f:
            f.write("- `rich_send::send_text` and `gone.js`.\n")
        stale = subprocess.run([sys.executable, script, self.root], capture_output=True, text=True)
        self.assertEqual(stale.returncode, 1)
        self.assertEqual(stale.stdout.splitlines(), ["docs/limits.md:4: no C++ name `rich_send::send_text`",
                                                     "docs/limits.md:4: no file `gone.js`"])

    def test_documents_outside_the_scope_are_not_read(self):
        # Only README.md files and docs/*.md are the documents.
        os.makedirs(os.path.join(self.root, "notes"))
        with open(os.path.join(self.root, "notes", "todo.md"), "w", encoding="utf-8") as f:
            f.write("`gone.cpp`\n")
        self.assertEqual(check_docs.check(self.root), [])


if __name__ == "__main__":
    unittest.main()
