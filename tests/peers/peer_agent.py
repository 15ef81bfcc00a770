"""An agent process for the peer-cache tests: imports the module and runs the calls it reads on
standard input, one JSON line [function, args, kwargs] each, answering one line prefixed "@@"
(other output of the module, such as the download source lines, passes through). A pelkwget call
given stats=True answers them, with its progress callback's last calls when progress_callback is
True; progress_callback="raise <kind>" raises the exception <kind> (Exception, KeyboardInterrupt,
SystemExit) at the callback's first call."""
import json
import os
import sys

sys.path.insert(0, sys.argv[1])
import rizazovuraze as r  # noqa: E402


class ChildEnds(BaseException):
    """Raised in a forked child that leaves by the end of the script."""


def forked(way, first=None):
    """Forks a child that calls r.<first>() when given, then leaves by `way` ("sys.exit", "end" of
    the script or "os._exit") without writing a reply; answers [its exit code, its peercache_status()]."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read)
        if first:
            getattr(r, first)()
        os.write(write, json.dumps(r.peercache_status()).encode())
        os.close(write)
        if way == "os._exit":
            os._exit(0)
        if way == "sys.exit":
            sys.exit(0)
        raise ChildEnds()
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        seen = json.loads(pipe.read() or b'"nothing"')
    return [os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), seen]


def raising_once(kind, calls):
    """A progress callback that raises the exception named `kind` at its first call only."""
    def progress(*values):
        calls.append(values)
        if len(calls) == 1:
            raise {"Exception": Exception, "KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[kind](
                "stopped by the caller")
    return progress


def call(name, args, kwargs):
    if name == "forked":
        return {"ok": forked(*args)}
    if name == "pelkwget" and kwargs.get("stats") is True:
        stats, progress = [], []
        kwargs["stats"] = stats
        if kwargs.get("progress_callback") is True:
            kwargs["progress_callback"] = lambda *values: progress.append(values)
        elif str(kwargs.get("progress_callback")).startswith("raise "):
            kwargs["progress_callback"] = raising_once(kwargs["progress_callback"].split()[1], progress)
        try:
            result = r.pelkwget(*args, **kwargs)
        except (Exception, KeyboardInterrupt, SystemExit) as error:  # the stats of a failed call matter too
            return {"error": str(error), "raised": type(error).__name__, "stats": stats}
        return {"ok": result, "stats": stats, "progress": progress[-2:]}
    return {"ok": getattr(r, name)(*args, **kwargs)}


try:
    for line in sys.stdin:
        name, args, kwargs = json.loads(line)
        try:
            reply = call(name, args, kwargs)
        except Exception as error:
            reply = {"error": str(error)}
        sys.stdout.write("@@" + json.dumps(reply) + "\n")
        sys.stdout.flush()
except ChildEnds:
    pass
