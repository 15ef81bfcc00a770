"""An agent process for the peer-cache tests: imports the module and runs the calls it reads on
standard input, one JSON line [function, args, kwargs] each, answering one line prefixed "@@"
(other output of the module, such as the download source lines, passes through)."""
import json
import sys

sys.path.insert(0, sys.argv[1])
import rizazovuraze as r  # noqa: E402


def call(name, args, kwargs):
    if name == "pelkwget" and kwargs.get("stats") is True:
        stats, progress = [], []
        kwargs["stats"] = stats
        if kwargs.get("progress_callback") is True:
            kwargs["progress_callback"] = lambda *values: progress.append(values)
        try:
            result = r.pelkwget(*args, **kwargs)
        except Exception as error:  # the stats of a failed call matter too
            return {"error": str(error), "stats": stats}
        return {"ok": result, "stats": stats, "progress": progress[-2:]}
    return {"ok": getattr(r, name)(*args, **kwargs)}


for line in sys.stdin:
    name, args, kwargs = json.loads(line)
    try:
        reply = call(name, args, kwargs)
    except Exception as error:
        reply = {"error": str(error)}
    sys.stdout.write("@@" + json.dumps(reply) + "\n")
    sys.stdout.flush()
