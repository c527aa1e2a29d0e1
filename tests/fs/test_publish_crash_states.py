"""What a crash leaves in the publish that file systems without a no-replace rename
or hard links get (exFAT through FUSE): the job claims the output's name with an
empty file, then renames the finished partial file over it.

The driver SIGKILLs itself at one step of that publish. For each state this leaves,
the user's next request for the same input must say what is there, and the README's
advice after a crash, carried out as written, must never lose the only copy.
"""

import os
import random
import unittest

import fs_support as fs

DATA = random.Random(11).randbytes(300 * 1024 + 7)

# name of the state, where the driver is killed, what is left under the input's and the
# output's names ("" for nothing) and whether a hidden partial file is beside them
STATES = [
    ("output written, not yet published", "before:rename_no_replace", "input", "", True),
    ("placeholder made, not yet renamed over", "before:rename_over", "input", "empty", True),
    ("renamed over, input not yet deleted", "after:rename_over", "input", "complete", False),
    ("input deleted, folder not yet synced", "after:remove", "", "complete", False),
]

# file name, content of the plain file
FILES = [("plan.txt", DATA), ("empty.txt", b"")]


def placeholder_refusal(output: str, source: str) -> str:
    name = os.path.basename(output)
    return (f'Cannot create "{output}": an empty file of that name is there, perhaps left by '
            f'an interrupted job; "{source}" is intact: delete the empty file and any hidden '
            f'".{name}.….part" file beside it, then try again')


class Job:
    """One job on one file: its input and output, and what each should hold."""

    def __init__(self, command: str, folder: str, name: str, data: bytes) -> None:
        self.command = command
        self.folder = folder
        self.data = data
        self.plain = os.path.join(folder, name)
        self.companion = self.plain + ".enc"
        self.source, self.output = ((self.plain, self.companion) if command == "encrypt"
                                    else (self.companion, self.plain))

    def write_source(self) -> None:
        content = self.data if self.command == "encrypt" else fs.companion_of(self.data)
        fs.write_file(self.source, content)

    def names(self) -> tuple[str, str]:
        return os.path.basename(self.source), os.path.basename(self.output)

    def is_complete(self, path_or_name: str, content: bytes) -> bool:
        """Whether content is what the file under that name holds after a whole job."""
        if os.path.basename(path_or_name) == os.path.basename(self.companion):
            return fs.companion_text(content) == self.data
        return content == self.data

    def recoverable(self, files: dict[str, bytes]) -> bool:
        """Whether these files give back the original bytes: the plain file as it was, or
        a companion that decrypts to them with the password."""
        plain, companion = os.path.basename(self.plain), os.path.basename(self.companion)
        return files.get(plain) == self.data or (
            companion in files and fs.companion_text(files[companion]) == self.data)


class CrashStates:
    """The cases, run on each file system below."""

    env: dict[str, str] = {}

    def make_folder(self) -> str:
        raise NotImplementedError

    def setUp(self) -> None:
        self.folder = self.make_folder()

    def test_every_crash_state_is_named_and_recoverable(self) -> None:
        for command in ("encrypt", "decrypt"):
            for state, kill_at, source_left, output_left, partial_left in STATES:
                for name, data in FILES:
                    with self.subTest(job=command, state=state, file=name):
                        fs.remove_files(self.folder)
                        job = Job(command, self.folder, name, data)
                        job.write_source()
                        self.crash(job, kill_at)
                        self.check_what_the_crash_left(job, source_left, output_left, partial_left)
                        self.check_the_empty_file_rule(job)
                        self.check_the_next_request(job, source_left, output_left)
                        self.recover_as_the_readme_says(job)
                        self.check_only_the_output_is_left(job)

    def crash(self, job: Job, kill_at: str) -> None:
        run = fs.run_jobs((job.command, job.source), env={**self.env, "JOB_DRIVER_KILL_AT": kill_at})
        self.assertEqual(run.returncode, -9, f"not killed at {kill_at}: {run.describe()}")

    def check_what_the_crash_left(self, job: Job, source_left: str, output_left: str,
                                  partial_left: bool) -> None:
        files = fs.snapshot(self.folder)
        source_name, output_name = job.names()
        partial = fs.hidden_partial_files(self.folder, output_name)
        self.assertEqual(sorted(files), sorted([source_name] * bool(source_left) +
                                               [output_name] * bool(output_left) + partial),
                         "files other than the job's own")
        if source_left:
            self.assertTrue(job.is_complete(source_name, files[source_name]),
                            "the input is not intact")
        if output_left == "empty":
            self.assertEqual(files[output_name], b"", "the placeholder is not empty")
        elif output_left == "complete":
            self.assertTrue(job.is_complete(output_name, files[output_name]),
                            "the published output is not complete")
        self.assertEqual(len(partial), int(partial_left), f"hidden partial files: {partial}")
        for name in partial:  # written and synced before any publish step
            self.assertTrue(job.is_complete(output_name, files[name]),
                            "the partial file is not the complete output")

    def check_the_empty_file_rule(self, job: Job) -> None:
        """"An empty output beside its input is never the only copy": deleting it and
        every partial file still leaves the original bytes."""
        files = fs.snapshot(self.folder)
        source_name, output_name = job.names()
        if source_name not in files or files.get(output_name) != b"":
            return
        left = {source_name: files[source_name]}
        self.assertTrue(job.recoverable(left),
                        f"deleting the empty {output_name}, as 'an empty output beside its "
                        f"input is never the only copy' allows, leaves only {sorted(left)}, "
                        "which does not give the original back")

    def check_the_next_request(self, job: Job, source_left: str, output_left: str) -> None:
        """Asked again for the same input (the refusal check, which comes before the
        password, then the job), the program says what is in the way and changes
        nothing; with nothing in the way, the job runs."""
        before = fs.snapshot(self.folder)
        run = fs.run_jobs((f"{job.command}-refusal", job.source), (job.command, job.source),
                          env=self.env)
        self.assertEqual(run.returncode, 0, run.describe())
        if source_left and not output_left:
            self.assertEqual(run.outcomes, [("Accepted", ""), ("Succeeded", "")], run.describe())
            return
        if not source_left:
            self.assertEqual([status for status, _ in run.outcomes], ["Refused", "Failed"],
                             run.describe())
            for _, text in run.outcomes:
                self.assertTrue(fs.names_the_file(text, job.source), run.describe())
        else:
            # An empty output cannot be told from a placeholder (a decrypted empty file).
            empty = before[os.path.basename(job.output)] == b""
            text = (placeholder_refusal(job.output, job.source) if empty else
                    f'Cannot create "{job.output}": a file of that name already exists')
            self.assertEqual(run.outcomes, [("Refused", text), ("Failed", text)], run.describe())
        self.assertEqual(fs.snapshot(self.folder), before, "the refused job changed a file")

    def recover_as_the_readme_says(self, job: Job) -> None:
        """README, "After a crash": a partial file is never needed; beside the input, an
        empty output is a placeholder and one with content a complete copy: keep the file
        the job started from, delete the other, and run the job again."""
        _, output_name = job.names()
        for name in fs.hidden_partial_files(self.folder, output_name):
            os.remove(os.path.join(self.folder, name))
        if not os.path.exists(job.source):
            return  # only the output: the job had finished
        if os.path.exists(job.output):
            os.remove(job.output)
        self.assertTrue(job.recoverable(fs.snapshot(self.folder)),
                        "after the advice, the original bytes are gone")
        run = fs.run_jobs((job.command, job.source), env=self.env)
        self.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())

    def check_only_the_output_is_left(self, job: Job) -> None:
        files = fs.snapshot(self.folder)
        _, output_name = job.names()
        self.assertEqual(list(files), [output_name], "not just the output is left")
        self.assertTrue(job.is_complete(output_name, files[output_name]),
                        "the output is not complete")


class ExFat(CrashStates, unittest.TestCase):
    """exFAT through FUSE has neither publish step: the placeholder is its own choice."""

    def make_folder(self) -> str:
        fs.require_root_and_tools("losetup", "mount", "umount", "mkfs.exfat", "mount.exfat-fuse")
        return fs.mount_image(self, ["mkfs.exfat"], ["mount.exfat-fuse"], 16)


class LocalFolderWithoutNoReplace(CrashStates, unittest.TestCase):
    """The same publish on a file system with POSIX permissions, where the driver's seam
    takes the two publish steps away."""

    env = {"JOB_DRIVER_FALLBACK": "1"}

    def make_folder(self) -> str:
        fs.require(os.access(fs.DRIVER, os.X_OK), f"JOB_DRIVER is not a program: {fs.DRIVER!r}")
        return fs.private_folder(self)


if __name__ == "__main__":
    unittest.main()
