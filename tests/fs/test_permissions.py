"""Who can read what a job makes, tried for real as other users: the hidden partial
file (seen while the driver is stopped right after creating it), the companion
and the restored file are never readable by anyone who could not read the source,
whatever the folder hands down (a setgid group, a default ACL) or the source carries
(an ACL entry that grants or denies, a mask that hides one, a group that is denied).
And a file this user could not delete from a sticky folder is
refused before any work.

The users exist by number only (see fs_support.Account), on a tmpfs of the test's
own, which keeps POSIX ACLs.
"""

import dataclasses
import os
import shutil
import subprocess
import unittest

import fs_support as fs

TEAM = 41100  # a group alice and bob share
ALICE = fs.Account("alice", 41001, 41001, (TEAM,))
BOB = fs.Account("bob", 41002, 41002, (TEAM,))
CAROL = fs.Account("carol", 41003, 41003, (ALICE.gid,))  # in alice's own group, not in team
DAVE = fs.Account("dave", 41004, 41004)  # in none of these groups: one of the rest for all
USERS = (ALICE, BOB, CAROL, DAVE)
EVERYONE = {user.name for user in USERS}

DATA = b"alice's notes\n" * 1000


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    folder_group: int
    folder_mode: int
    source_group: int
    source_mode: int
    source_readers: set[str]  # what the fixture must give, checked before the jobs
    companion_mode: int
    companion_readers: set[str]
    restored_mode: int
    restored_readers: set[str]
    folder_default_acl: str = ""  # entries new files in the folder inherit
    source_acl: str = ""          # entries added to the source's own ACL
    source_mask: str = ""         # then its mask, set as it is
    umask: int = 0o022
    umask_unknown: bool = False   # the job runs without /proc, where it reads the umask


CASES = [
    Case("private file in a setgid folder of another group",
         folder_group=TEAM, folder_mode=0o2775, source_group=ALICE.gid, source_mode=0o640,
         source_readers={"alice", "carol"},
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    Case("group file in a setgid folder of its own group",
         folder_group=TEAM, folder_mode=0o2775, source_group=TEAM, source_mode=0o640,
         source_readers={"alice", "bob"},
         companion_mode=0o440, companion_readers={"alice", "bob"},
         restored_mode=0o640, restored_readers={"alice", "bob"}),
    Case("folder whose default ACL lets bob read",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o640,
         folder_default_acl=f"u:{BOB.uid}:r",
         source_readers={"alice", "carol"},
         companion_mode=0o440, companion_readers={"alice", "carol"},
         restored_mode=0o640, restored_readers={"alice", "carol"}),
    # The source's group bits are the mask of bob's entry; its group itself reads nothing.
    Case("source with an ACL entry for bob",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o600,
         source_acl=f"u:{BOB.uid}:r",
         source_readers={"alice", "bob"},
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    # A named entry that denies bob: without an ACL bob would be one of the rest.
    Case("source whose ACL denies bob",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o644,
         source_acl=f"u:{BOB.uid}:-",
         source_readers={"alice", "carol", "dave"},
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    # The team may not read; the new file's group is alice's own, so the team would
    # be among the rest of it.
    Case("source whose group team is denied",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=TEAM, source_mode=0o604,
         source_readers={"alice", "carol", "dave"},
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    # The mask hides bob's entry and the group's: only alice and the rest read. (An
    # empty mask would not do: the kernel then leaves the ACL out and bob reads as one
    # of the rest.)
    Case("source whose ACL mask hides bob's entry",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o644,
         source_acl=f"u:{BOB.uid}:r", source_mask="-w-",
         source_readers={"alice", "dave"},
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    # Its own group is denied (carol), the rest read: not every one of the rest
    # of a new file is one of the rest of the source.
    Case("source that only the rest may read",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o604,
         source_readers={"alice", "bob", "dave"},
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    Case("plain file under umask 022",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o644,
         source_readers=EVERYONE,
         companion_mode=0o444, companion_readers=EVERYONE,
         restored_mode=0o644, restored_readers=EVERYONE),
    Case("plain file under umask 077",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o644,
         umask=0o077, source_readers=EVERYONE,
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
    Case("plain file under a umask the job cannot read",
         folder_group=ALICE.gid, folder_mode=0o755, source_group=ALICE.gid, source_mode=0o644,
         umask_unknown=True, source_readers=EVERYONE,
         companion_mode=0o400, companion_readers={"alice"},
         restored_mode=0o600, restored_readers={"alice"}),
]

CANNOT_DELETE = "it could not be deleted afterwards: in its folder only a file's owner may delete it"

# job, the file's owner, who runs the job, whether it is refused
STICKY_CASES = [
    ("encrypt", ALICE, BOB, True),
    ("decrypt", ALICE, BOB, True),
    ("encrypt", ALICE, ALICE, False),
    ("decrypt", ALICE, ALICE, False),
]


def readers(path: str) -> set[str]:
    return {user.name for user in USERS if user.can_read(path)}


def mode_of(path: str) -> int:
    return os.lstat(path).st_mode & 0o7777


def without_proc_as(user: fs.Account) -> tuple[str, ...]:
    """A command prefix: the rest runs as `user` in a mount namespace of its own with an
    empty /proc. The driver's process id stays the same throughout (each step execs)."""
    groups = ",".join(str(group) for group in user.groups)
    script = (f'mount -t tmpfs none /proc && exec setpriv --reuid={user.uid} '
              f'--regid={user.gid} --groups={groups} "$@"')
    return ("unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh")


def require_unshare() -> None:
    for tool in ("unshare", "setpriv"):
        fs.require(shutil.which(tool) is not None, f"needs {tool} on PATH")


def setfacl(*args: str) -> None:
    subprocess.run(["setfacl", *args], check=True, capture_output=True)


class Permissions(unittest.TestCase):
    def setUp(self) -> None:
        fs.require_root_and_tools("mount", "umount", "setfacl", "cat")
        self.root = fs.mount_tmpfs(self)
        probe = os.path.join(self.root, "probe")
        fs.write_file(probe, b"")
        acl = subprocess.run(["setfacl", "-m", f"u:{BOB.uid}:r", probe], capture_output=True)
        fs.require(acl.returncode == 0, "needs POSIX ACLs on tmpfs")
        os.remove(probe)

    def make_folder(self, name: str, owner: fs.Account, group: int, mode: int) -> str:
        folder = os.path.join(self.root, name)
        os.mkdir(folder)
        os.chown(folder, owner.uid, group)
        os.chmod(folder, mode)  # after the chown, which may clear the setgid bit
        return folder

    def make_file(self, path: str, data: bytes, owner: fs.Account, group: int, mode: int) -> None:
        fs.write_file(path, data)
        os.chown(path, owner.uid, group)
        os.chmod(path, mode)

    def test_nobody_reads_more_than_the_source_allowed(self) -> None:
        for number, case in enumerate(CASES):
            with self.subTest(case=case.name):
                folder = self.make_folder(f"case{number}", ALICE, case.folder_group,
                                          case.folder_mode)
                source = os.path.join(folder, "notes.txt")
                self.make_file(source, DATA, ALICE, case.source_group, case.source_mode)
                if case.source_acl:
                    setfacl("-m", case.source_acl, source)
                if case.source_mask:
                    setfacl("-n", "-m", f"m::{case.source_mask}", source)
                if case.folder_default_acl:  # after the source, which must not inherit it
                    setfacl("-d", "-m", case.folder_default_acl, folder)
                self.assertEqual(readers(source), case.source_readers, "the fixture is wrong")

                companion = source + ".enc"
                self.run_checking_the_partial_file("encrypt", source, companion, case)
                self.assertEqual(readers(companion), case.companion_readers,
                                 "who can read the companion")
                self.assertEqual(oct(mode_of(companion)), oct(case.companion_mode),
                                 "the companion's mode")
                self.assertEqual(fs.decrypt_companion(companion), DATA)

                self.run_checking_the_partial_file("decrypt", companion, source, case)
                self.assertEqual(readers(source), case.restored_readers,
                                 "who can read the restored file")
                self.assertEqual(oct(mode_of(source)), oct(case.restored_mode),
                                 "the restored file's mode")
                with open(source, "rb") as f:
                    self.assertEqual(f.read(), DATA)

    def run_checking_the_partial_file(self, command: str, source: str, output: str,
                                      case: Case) -> None:
        """Runs the job as alice, stopped right after its partial file is made to see who
        can read that file; only alice may, as nothing is in it yet."""
        folder, output_name = os.path.split(output)
        as_alice = {"account": ALICE}
        if case.umask_unknown:
            require_unshare()
            as_alice = {"prefix": without_proc_as(ALICE)}
        seen = {}

        def look_at_the_partial_file() -> None:
            partial = fs.hidden_partial_files(folder, output_name)
            self.assertEqual(len(partial), 1, f"no single partial file: {os.listdir(folder)}")
            seen["readers"] = readers(os.path.join(folder, partial[0]))

        run = fs.run_jobs((command, source), umask=case.umask, **as_alice,
                          env={"JOB_DRIVER_PAUSE_AT": "after:create_new"},
                          at_pause=look_at_the_partial_file)
        self.assertTrue(run.paused, f"the job never made its partial file: {run.describe()}")
        self.assertEqual(run.outcomes, [("Succeeded", "")], run.describe())
        self.assertEqual(seen["readers"], {"alice"}, f"who can read the partial file ({command})")
        self.assertEqual(os.listdir(folder), [output_name], "the job left another file")

    def test_a_file_this_user_cannot_delete_is_refused_before_any_work(self) -> None:
        for number, (command, owner, runner, refused) in enumerate(STICKY_CASES):
            with self.subTest(job=command, owner=owner.name, run_by=runner.name):
                folder = self.make_folder(f"sticky{number}", fs.Account("root", 0, 0), 0, 0o1777)
                source = os.path.join(folder, "shared.txt")
                if command == "encrypt":
                    self.make_file(source, DATA, owner, owner.gid, 0o644)
                else:
                    source += ".enc"
                    self.make_file(source, fs.companion_of(DATA), owner, owner.gid, 0o444)
                self.assertIn(runner.name, readers(source), "the fixture is wrong")
                before = fs.snapshot(folder)

                # Killed if it ever starts writing: a refusal must come before that.
                env = {"JOB_DRIVER_KILL_AT": "before:create_new"} if refused else {}
                run = fs.run_jobs((f"{command}-refusal", source), (command, source),
                                  account=runner, env=env)
                self.assertEqual(run.returncode, 0,
                                 f"the job began to write instead of refusing: {run.describe()}")
                if refused:
                    text = f'Cannot {command} "{source}": {CANNOT_DELETE}'
                    self.assertEqual(run.outcomes, [("Refused", text), ("Failed", text)],
                                     run.describe())
                    self.assertEqual(fs.snapshot(folder), before, "the refused job wrote")
                else:
                    self.assertEqual(run.outcomes, [("Accepted", ""), ("Succeeded", "")],
                                     run.describe())


if __name__ == "__main__":
    unittest.main()
