"""Both jobs on NTFS (ntfs-3g) and exFAT (exfat-fuse) images, loop-mounted through FUSE,
as a user's USB stick or Windows drive is on Debian."""

import os
import random
import unittest

import fs_support as fs

RNG = random.Random(2024)

# name, data: sizes around the cipher's block and a few MiB.
ROUND_TRIP_FILES = [
    ("empty.txt", b""),
    ("one.bin", b"x"),
    ("block.bin", RNG.randbytes(16)),
    ("plan.txt", RNG.randbytes(3 * 1024 * 1024 + 17)),
]


class ForeignFileSystem:
    """The cases, run once for each file system below."""

    mkfs: list[str] = []
    mount: list[str] = []
    tools: tuple[str, ...] = ()
    size_mib = 32

    def setUp(self) -> None:
        fs.require_root_and_tools("losetup", "mount", "umount", *self.tools)
        self.folder = fs.mount_image(self, self.mkfs, self.mount, self.size_mib)

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def test_round_trip(self) -> None:
        for name, data in ROUND_TRIP_FILES:
            with self.subTest(file=name, size=len(data)):
                fs.remove_files(self.folder)
                plain = self.path(name)
                fs.write_file(plain, data)
                run = fs.run_jobs(("encrypt", plain))
                self.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())
                self.assertEqual(list(fs.snapshot(self.folder)), [name + ".enc"])
                self.assertEqual(fs.decrypt_companion(plain + ".enc"), data,
                                 "cryptography does not read the companion back to the file")

                run = fs.run_jobs(("decrypt", plain + ".enc"))
                self.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())
                self.assertEqual(fs.snapshot(self.folder), {name: data})

    def test_decrypt_a_companion_made_elsewhere(self) -> None:
        # Decryption on its own: it is not hidden behind a failing encryption.
        for name, data in ROUND_TRIP_FILES:
            with self.subTest(file=name, size=len(data)):
                fs.remove_files(self.folder)
                companion = self.path(name + ".enc")
                fs.write_file(companion, fs.companion_of(data))
                run = fs.run_jobs(("decrypt", companion))
                self.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())
                self.assertEqual(fs.snapshot(self.folder), {name: data})

    def test_existing_output_is_refused(self) -> None:
        # job, the file it works on, the file already in the way
        cases = [
            ("encrypt", "report.txt", "report.txt.enc"),
            ("decrypt", "report.txt.enc", "report.txt"),
        ]
        for command, source, existing in cases:
            with self.subTest(job=command):
                fs.remove_files(self.folder)
                before = {source: b"the source\n", existing: b"someone else's file\n"}
                if command == "decrypt":
                    before[source] = fs.companion_of(b"the source\n")
                for name, data in before.items():
                    fs.write_file(self.path(name), data)
                run = fs.run_jobs((command, self.path(source)))
                self.assertEqual(run.returncode, 0, run.describe())
                [(status, text)] = run.outcomes
                self.assertEqual(status, "Failed", run.describe())
                self.assertTrue(fs.names_the_file(text, self.path(existing), self.path(source)),
                                f"the text names neither file: {text!r}")
                self.assertEqual(fs.snapshot(self.folder), before, "a file was lost or changed")

    def test_full_file_system_fails_cleanly(self) -> None:
        for command in ("encrypt", "decrypt"):
            with self.subTest(job=command):
                fs.remove_files(self.folder)
                source, output = self.fill_leaving_no_room_for_the_output(command)
                before = fs.snapshot(self.folder)
                run = fs.run_jobs((command, source))
                self.assertEqual(run.returncode, 0, run.describe())
                [(status, text)] = run.outcomes
                self.assertEqual(status, "Failed", run.describe())
                self.assertTrue(fs.names_the_file(text, source, output),
                                f"the text names neither file: {text!r}")
                self.assertEqual(fs.snapshot(self.folder), before,
                                 "the failed job left a file behind or changed one")

    def fill_leaving_no_room_for_the_output(self, command: str) -> tuple[str, str]:
        """The job's source file, and a filler that leaves half the output's size free."""
        data = RNG.randbytes(4 * 1024 * 1024)
        if command == "encrypt":
            source, output, content = self.path("big.bin"), self.path("big.bin.enc"), data
        else:
            source, output, content = self.path("big.bin.enc"), self.path("big.bin"), fs.companion_of(data)
        fs.write_file(source, content)
        output_size = len(content) * 4 // 3 if command == "encrypt" else len(data)
        st = os.statvfs(self.folder)
        filler = st.f_bavail * st.f_frsize - output_size // 2
        self.assertGreater(filler, 0, "the image is too small for this case")
        fs.write_file(self.path("filler"), b"\0" * filler)
        return source, output


class Ntfs(ForeignFileSystem, unittest.TestCase):
    mkfs = ["mkntfs", "--fast", "--force", "--quiet"]
    mount = ["ntfs-3g"]
    tools = ("mkntfs", "ntfs-3g")


class ExFat(ForeignFileSystem, unittest.TestCase):
    mkfs = ["mkfs.exfat"]
    mount = ["mount.exfat-fuse"]
    tools = ("mkfs.exfat", "mount.exfat-fuse")


if __name__ == "__main__":
    unittest.main()
