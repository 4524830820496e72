"""Request payload fields as the engine reads them: little-endian numbers,
`PackedStr` (u8 length, UTF-8) and `PackedBytes` (u16 length, raw)."""

_MAX_STR = 255
_MAX_BYTES = 0xFFFF


def _pack_body_str(s):
    """`PackedStr` of `s`; None and "" are the single byte 0.

    Text that UTF-8 cannot encode raises. The cut at 255 bytes may split a
    character; the engine's reader replaces the broken tail.
    """
    raw = (s or "").encode("utf-8")[:_MAX_STR]
    return bytes((len(raw),)) + raw


def _pack_bytes(data):
    """`PackedBytes` of `data`; more than 65535 bytes cannot be carried and raises."""
    raw = bytes(data)
    if len(raw) > _MAX_BYTES:
        raise ValueError("data of %d bytes exceeds the %d a frame carries" % (len(raw), _MAX_BYTES))
    return len(raw).to_bytes(2, "little") + raw


def _pack_u32(value):
    """A request id; an id beyond the u32 range raises OverflowError."""
    return value.to_bytes(4, "little")
