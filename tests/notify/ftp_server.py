#!/usr/bin/env python3
"""A local FTP server for the FTP folder tests, on 127.0.0.1 only.

Serves --root to one user with full rights, writes the bound port to --port-file once it
listens, and runs until it is terminated. --inject adds listing entries of kind "file" that
do not exist on disk (to feed the client names no real file system could hold, such as
"../x.xml"); --inject-line adds a raw line to both listings; --no-mlsd makes the server refuse MLSD/MLST so that clients fall back to LIST;
--refuse-empty-cwd answers a directory change without a name with 550, as most servers do
(pyftpdlib itself takes it as a change to "/"); --refuse-dele N answers the first N DELE
commands of the server's life with 550 and deletes nothing; --no-size refuses SIZE, so that
a client learns a file's size only from the bytes that come. --serve-as NAME=FILE lists NAME
as a file of every folder and serves (and deletes) the folder's FILE under it: a name no
local file system could hold, behind a real file.
"""
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--inject", action="append", default=[])
    parser.add_argument("--inject-line", action="append", default=[])
    parser.add_argument("--no-mlsd", action="store_true")
    parser.add_argument("--refuse-empty-cwd", action="store_true")
    parser.add_argument("--refuse-dele", type=int, default=0)
    parser.add_argument("--no-size", action="store_true")
    parser.add_argument("--serve-as", action="append", default=[])
    args = parser.parse_args()

    aliases = dict(pair.split("=", 1) for pair in args.serve_as)
    injected = list(args.inject) + list(aliases)
    dele_refusals = [args.refuse_dele]  # left to refuse, across connections

    class InjectingFS(AbstractedFS):
        def ftp2fs(self, ftppath):
            path = super().ftp2fs(ftppath)
            name = os.path.basename(path)
            return os.path.join(os.path.dirname(path), aliases[name]) if name in aliases else path

        def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
            yield from super().format_mlsx(basedir, listing, perms, facts, ignore_err)
            for name in injected:
                yield ("type=file;size=1;perm=r; %s\r\n" % name).encode("utf8")
            for line in args.inject_line:
                yield (line + "\r\n").encode("utf8")

        def format_list(self, basedir, listing, ignore_err=True):
            yield from super().format_list(basedir, listing, ignore_err)
            for name in injected:
                yield ("-rw-r--r--   1 user     group           1 Jan 01 12:00 %s\r\n"
                       % name).encode("utf8")
            for line in args.inject_line:
                yield (line + "\r\n").encode("utf8")

    class Handler(FTPHandler):
        abstracted_fs = InjectingFS
        if args.no_mlsd:
            proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items()
                          if k not in ("MLSD", "MLST")}

        def pre_process_command(self, line, cmd, arg):
            if args.refuse_empty_cwd and cmd in ("CWD", "XCWD") and not arg.strip():
                self.respond("550 No directory name given.")
                return
            if args.no_size and cmd == "SIZE":
                self.respond("502 Command not implemented.")
                return
            if cmd == "DELE" and dele_refusals[0] > 0:
                dele_refusals[0] -= 1
                self.respond("550 Cannot delete now.")
                return
            super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.banner = "q2 test ftp"
    Handler.auth_failed_timeout = 0.1  # answer a wrong password at once
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    sys.stdout.flush()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
