# plexotools.stgentry: run_file, one strategy run from its script file to the end its trade mode asks for.
import errno
import os
import stat
import sys
import types

from plexotools.contextinfo import ContextInfo
import plexotools.stgframe as _frame

_HOOKS = ("init", "after_init", "handlebar", "on_backtest_finished", "stop", "account_callback",
          "order_callback", "deal_callback", "position_callback", "orderError_callback")


def _compile_file(path):
    with open(path, "rb") as f:
        source = f.read()
    return compile(source, path, "exec", dont_inherit=True, optimize=2)


def _user_config(param):
    # Found textually one level above pywentrance. Run only a file that no other local user can
    # have placed or changed: a regular file of ours (or root's), not writable by group or others,
    # in a folder others cannot write to (unless sticky and ours). Anything else is skipped with
    # one notice.
    entrance = param.get("pywentrance", "")
    path = os.path.normpath(os.path.join("" if entrance is None else str(entrance), "..", "user_config.py"))
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None
    except OSError as e:
        reason = "it is a symbolic link" if e.errno == errno.ELOOP else "it cannot be opened (%s)" % e.strerror
        _skip(path, reason)
        return None
    try:
        st = os.fstat(fd)
        folder = os.stat(os.path.dirname(os.path.abspath(path)))
        uid = os.geteuid()
        if not stat.S_ISREG(st.st_mode):
            reason = "it is not a regular file"
        elif st.st_uid not in (uid, 0):
            reason = "it is owned by another user (uid %d)" % st.st_uid
        elif st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            reason = "it is writable by group or others"
        elif folder.st_mode & stat.S_IWOTH and not (folder.st_mode & stat.S_ISVTX and folder.st_uid == uid):
            reason = "its folder is writable by others"
        else:
            with os.fdopen(fd, "rb") as f:
                fd = -1
                return compile(f.read(), path, "exec", dont_inherit=True, optimize=2)
    finally:
        if fd >= 0:
            os.close(fd)
    _skip(path, reason)
    return None


def _skip(path, reason):
    print("user_config.py skipped: %s: %s" % (path, reason), flush=True)


def _run(run, loaders, user_script, param):
    _frame._import_zodata()
    pythonpath = param.get("pythonpath")
    if pythonpath:
        front = []
        for part in str(pythonpath).split(";"):
            folder = os.path.abspath(part) if part else None
            if folder and folder not in front:
                front.append(folder)
        sys.path[:] = front + [p for p in sys.path if p not in front]

    # Each run has a namespace of its own: no name or hook of an earlier script is seen. It is
    # run as a runner runs a file: not as "__main__" (a launcher block would start it again),
    # with its path as __file__.
    namespace = _namespace()
    namespace["__name__"] = "__strategy__"
    namespace["__file__"] = user_script
    user_args = param.get("user_args")
    if isinstance(user_args, dict):
        for name, value in user_args.items():
            namespace[name] = value

    code = _compile_file(user_script)
    try:
        config = _user_config(param)
        if config is not None:
            exec(config, namespace)
    except BaseException:
        pass
    exec(code, namespace)

    C = ContextInfo()
    C._param = param
    C.user_script = user_script
    for name in _HOOKS:
        hook = namespace.get(name)
        if hook:
            setattr(C, name, types.MethodType(hook, C))

    loader = _frame.StrategyLoader()
    loader._run = run
    loaders.append(loader)
    loader.C = C
    loader.init()
    loader.start()
    loader.run()
    loader.stop()
    loader.shutdown()

    if C.trade_mode == "backtest":
        return _frame.BackTestResult(C.request_id)
    if C.trade_mode in ("simulation", "trading"):
        loader._wait_for_stop()
    return None


def run_file(user_script, param={}):
    # The run's own state (its stop request, its live client) exists from the start, so a stop
    # asked for while the script loads still ends it; every way out lets go of the main quote.
    run = _frame._Run()
    loaders = []
    try:
        return _run(run, loaders, user_script, {} if param is None else dict(param))
    finally:
        try:
            for loader in loaders:
                loader._leave()
        finally:
            run.close()
