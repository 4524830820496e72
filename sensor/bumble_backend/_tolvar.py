"""Log shim of the dongle road.

Every line of the Python side goes to the runtime logger "brenix" as
"[tag] message", or "[tag:MAC] message" when it concerns one sensor. The
embedding module forwards that logger to the core, which files a line with an
address into that sensor's log and every other line into the controller log.

`Tolvar` also keeps the addresses of the sensors the road has connected, so
that text from bumble and bleak (`route_external`) reaches the sensor it names.

Texts must be exact `str`: a subclass could carry its own `__str__`/`__add__`
and change the line behind our back, so it is refused like any other type.

Threads: called from every thread of the runtime (control loop, dongle loops,
hot-plug monitor, callers of the embedding API, any thread bumble or bleak log
on). There is no lock: each registry change is one step under the GIL, and
`route_external` walks a copy of the registry, so a registration on another
thread never breaks the walk.
"""
import logging
import numbers

_logger = logging.getLogger("brenix")


def _require_text(value, name):
    if type(value) is not str:
        raise TypeError(f"{name} must be str, not {type(value).__name__}")


def _require_mac(mac):
    if mac is not None:
        _require_text(mac, "mac")


def _to_level(level):
    """Integer logging level; a fraction is truncated toward zero."""
    if isinstance(level, (str, bytes)) or not isinstance(level, numbers.Real):
        raise TypeError(f"level must be a number, not {type(level).__name__}")
    try:
        return int(level)
    except (ValueError, OverflowError) as exc:
        raise TypeError(f"level must be a finite number, not {level!r}") from exc


def _search_form(text):
    return text.replace(":", "").replace("-", "").upper()


class Tolvar:
    """Class-level log shim; never instantiated."""

    _debug_enabled = True
    _profiles = set()

    @staticmethod
    def _norm_mac(mac):
        """The address without ":" and "-", in upper case."""
        _require_text(mac, "mac")
        return _search_form(mac)

    @classmethod
    def _emit(cls, level, tag, msg, mac=None, exc_info=False):
        level = _to_level(level)
        _require_text(tag, "tag")
        _require_text(msg, "msg")
        _require_mac(mac)
        attach = bool(exc_info)
        if mac:
            line = "[" + tag + ":" + mac + "] " + msg
        else:
            line = "[" + tag + "] " + msg
        _logger.log(level, line, exc_info=attach)

    @classmethod
    def set_debug_enabled(cls, enabled):
        cls._debug_enabled = bool(enabled)

    @classmethod
    def register_profile(cls, mac):
        _require_text(mac, "mac")
        if mac:
            cls._profiles.add(mac)

    @classmethod
    def unregister_profile(cls, mac):
        _require_text(mac, "mac")
        cls._profiles.discard(mac)

    @classmethod
    def controller(cls, tag, msg):
        cls._emit(logging.INFO, tag, msg)

    @classmethod
    def route_external(cls, tag, msg, level=logging.INFO):
        """Log foreign text with the address of the registered sensor it mentions."""
        level = _to_level(level)
        _require_text(tag, "tag")
        _require_text(msg, "msg")
        searched = _search_form(msg)
        # A copy: another thread may register or unregister while we walk.
        for mac in tuple(cls._profiles):
            norm = cls._norm_mac(mac)
            if norm and norm in searched:
                cls._emit(level, tag, msg, mac=mac)
                return
        cls._emit(level, tag, msg)

    @classmethod
    def d(cls, tag, msg, mac=None):
        _require_text(tag, "tag")
        _require_text(msg, "msg")
        _require_mac(mac)
        if not cls._debug_enabled:
            return
        cls._emit(logging.DEBUG, tag, msg, mac=mac)

    @classmethod
    def data(cls, tag, msg, mac=None):
        cls._emit(logging.DEBUG, tag, msg, mac=mac)

    @classmethod
    def i(cls, tag, msg, mac=None):
        cls._emit(logging.INFO, tag, msg, mac=mac)

    @classmethod
    def w(cls, tag, msg, mac=None):
        cls._emit(logging.WARNING, tag, msg, mac=mac)

    @classmethod
    def e(cls, tag, msg, mac=None):
        cls._emit(logging.ERROR, tag, msg, mac=mac)

    @classmethod
    def exception(cls, tag, msg="", mac=None):
        cls._emit(logging.ERROR, tag, msg, mac=mac, exc_info=True)
