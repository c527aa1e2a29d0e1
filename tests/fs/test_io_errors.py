"""An I/O error in the middle of a job's data, from faultfs.py (a FUSE file system of
our own over a private folder): the job fails naming the file, loses nothing,
leaves no temporary file, and the same process then runs another job fine."""

import importlib.util
import os
import random
import unittest

import fs_support as fs

MIB = 1024 * 1024
DATA = random.Random(7).randbytes(3 * MIB + 5)
SMALL = b"a second job in the same process\n"

# case, job, file the job works on, fault
CASES = [
    ("read error in the file", "encrypt", "data.bin", ["--fail-read", f"data.bin@{MIB + 100}"]),
    ("read error in the companion", "decrypt", "data.bin.enc",
     ["--fail-read", f"data.bin.enc@{2 * MIB + 100}"]),
    ("write error in the companion", "encrypt", "data.bin", ["--fail-output-at", str(MIB + 100)]),
    ("write error in the restored file", "decrypt", "data.bin.enc",
     ["--fail-output-at", str(MIB + 100)]),
]


class IoErrors(unittest.TestCase):
    def setUp(self) -> None:
        fs.require_root_and_tools("umount")
        fs.require(importlib.util.find_spec("fusepy") is not None,
                   "needs python3-fusepy (faultfs.py runs on it)")

    def test_error_mid_data(self) -> None:
        for case, command, name, fault in CASES:
            with self.subTest(case=case):
                backing = fs.private_folder(self)
                content = DATA if command == "encrypt" else fs.companion_of(DATA)
                fs.write_file(os.path.join(backing, name), content)
                fs.write_file(os.path.join(backing, "second.txt"), SMALL)
                before = fs.snapshot(backing)
                folder, log = fs.mount_faultfs(self, backing, *fault)
                source, output = os.path.join(folder, name), os.path.join(folder, "data.bin")
                if command == "encrypt":
                    output += ".enc"

                run = fs.run_jobs((command, source), ("encrypt", os.path.join(folder, "second.txt")))

                with open(log) as f:
                    self.assertIn("faultfs: EIO", f.read(), "the fault was never reached")
                self.assertEqual(run.returncode, 0, f"the process died: {run.describe()}")
                self.assertEqual(len(run.outcomes), 2, run.describe())
                status, text = run.outcomes[0]
                self.assertEqual(status, "Failed", run.describe())
                self.assertTrue(fs.names_the_file(text, source, output),
                                f"the text names neither file: {text!r}")
                self.assertEqual(run.outcomes[1], ("Succeeded", ""), run.describe())
                del before["second.txt"]
                after = fs.snapshot(backing)
                self.assertEqual(fs.companion_text(after.pop("second.txt.enc", b"")), SMALL,
                                 "the second job's companion does not decrypt to its file")
                self.assertEqual(after, before,
                                 "the failed job changed its file or left another behind")


if __name__ == "__main__":
    unittest.main()
