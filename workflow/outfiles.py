"""Writes the workflow's files in OUT so that nothing already there redirects them. OUT may lie
inside the database (results beside the data), so a link or a special file in it may have come
with the data: no file is ever written through a link. Each file is made under a name of its own
(`NAME.partial`, created only if absent and never through a link), then renamed into place, which
replaces whatever stood at NAME (a link itself, never what it points to); each folder on the way
is opened without following a link, and one that is a link is refused, naming it.

Paths are relative to OUT (the working folder), with `/` between folders; an absolute one is
taken as its caller gives it.
"""

import errno
import os
import stat

FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# O_NONBLOCK: a FIFO opens at once (and is then refused) instead of waiting for a writer.
READ = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    """A path in OUT that the workflow will not write through: one line naming it."""


def refusal(path, mode):
    kind = "a link" if stat.S_ISLNK(mode) else "not a regular file or folder"
    return Refused(f"{path}: {kind}, not made by the workflow: remove it")


def openfolder(path):
    """The folder path as an open descriptor, made where missing; a link or a file on the way is
    refused. An absolute path (a caller's own, as a test gives) is taken as it is."""
    if path.startswith("/"):
        os.makedirs(path, exist_ok=True)
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    folder = os.open(".", FOLDER)
    done = "."
    try:
        for part in [part for part in path.split("/") if part not in ("", ".")]:
            done = part if done == "." else f"{done}/{part}"
            try:
                os.mkdir(part, dir_fd=folder)
            except FileExistsError:
                pass
            try:
                inner = os.open(part, FOLDER, dir_fd=folder)
            except OSError as error:
                if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                    raise OSError(error.errno, error.strerror, done) from None
                raise refusal(done, os.stat(part, dir_fd=folder, follow_symlinks=False).st_mode)
            os.close(folder)
            folder = inner
        return folder
    except BaseException:
        os.close(folder)
        raise


class WholeFile:
    """A file of OUT written whole or not at all: `with WholeFile(path) as out: out.write(...)`
    writes NAME.partial and renames it to NAME at the end, or removes it if the block fails."""

    def __init__(self, path):
        self.path = path
        self.folderpath, _, self.name = path.rpartition("/")
        self.partial = self.name + ".partial"

    def __enter__(self):
        self.folder = openfolder(self.folderpath)
        try:
            try:
                descriptor = os.open(self.partial, CREATE, 0o666, dir_fd=self.folder)
            except FileExistsError:
                # Left by a run that was killed, or planted: the name is removed (a link itself,
                # not what it leads to) and made anew.
                os.unlink(self.partial, dir_fd=self.folder)
                descriptor = os.open(self.partial, CREATE, 0o666, dir_fd=self.folder)
            self.file = os.fdopen(descriptor, "wb")
        except OSError as error:
            os.close(self.folder)
            raise OSError(error.errno, error.strerror, self.path + ".partial") from None
        return self.file

    def __exit__(self, kind, value, traceback):
        renamed = False
        try:
            self.file.close()
            if kind is None:
                os.replace(self.partial, self.name, src_dir_fd=self.folder,
                           dst_dir_fd=self.folder)
                renamed = True
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None
        finally:
            if not renamed:
                try:
                    os.unlink(self.partial, dir_fd=self.folder)
                except FileNotFoundError:
                    pass
            os.close(self.folder)
        if isinstance(value, OSError) and value.filename is None:
            # A failed write names the file it was for.
            raise OSError(value.errno, value.strerror, self.path) from None
        return False


def writewhole(path, data):
    """data (bytes) as the whole file at path."""
    with WholeFile(path) as out:
        out.write(data)


def readwhole(path):
    """A regular file's bytes, or None where there is none (missing, a link, a special file)."""
    try:
        descriptor = os.open(path, READ)
    except OSError:
        return None
    with os.fdopen(descriptor, "rb") as source:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        return source.read()


def openread(path):
    """A regular file of OUT opened for reading; a link or a special file is refused."""
    try:
        descriptor = os.open(path, READ)
    except OSError as error:
        if error.errno != errno.ELOOP:
            raise
        raise refusal(path, os.lstat(path).st_mode) from None
    mode = os.fstat(descriptor).st_mode
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        raise refusal(path, mode)
    return os.fdopen(descriptor, "rb")


def checktree(top, filelinks=False):
    """Refuses the first link or special file at or under top (a folder of OUT that the workflow
    or Snakemake writes in), before anything is written there; with filelinks, a link to
    something other than a folder is let be (the file written there replaces it). A missing top
    is fine."""
    pending = [top]
    while pending:
        folder = pending.pop()
        try:
            mode = os.lstat(folder).st_mode
        except FileNotFoundError:
            continue
        if not stat.S_ISDIR(mode):
            raise refusal(folder, mode)
        with os.scandir(folder) as entries:
            # The kind of each entry as the folder gives it: no call per file.
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                elif entry.is_file(follow_symlinks=False):
                    continue
                elif entry.is_symlink() and filelinks and not entry.is_dir():
                    continue
                else:
                    raise refusal(entry.path, entry.stat(follow_symlinks=False).st_mode)


def remove(path):
    """The file at path gone, if there is one (a link itself, never what it leads to)."""
    folderpath, _, name = path.rpartition("/")
    folder = openfolder(folderpath)
    try:
        # Looked for first: a read-only file system refuses even to remove what is not there.
        os.stat(name, dir_fd=folder, follow_symlinks=False)
        os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        pass
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from None
    finally:
        os.close(folder)


def makelink(path, target):
    """A link of the workflow's own at path, to target, made anew (whatever stood there is
    replaced, never followed)."""
    folderpath, _, name = path.rpartition("/")
    folder = openfolder(folderpath)
    try:
        try:
            os.unlink(name + ".partial", dir_fd=folder)
        except FileNotFoundError:
            pass
        os.symlink(target, name + ".partial", dir_fd=folder)
        os.replace(name + ".partial", name, src_dir_fd=folder, dst_dir_fd=folder)
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from None
    finally:
        os.close(folder)
