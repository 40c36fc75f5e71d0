"""Pillow images that share their pixels through the Arrow C data interface, as Pillow 11.2
and later do for an image held in one block, for the interpreters whose Pillow does not.

`shared(img, pixels, spoil)` is a copy of `img` whose export holds `pixels` (bytes in Pillow's
layout: one a pixel for L, four for RGB and RGBA), so that a test can tell which way the pixels
were read; `spoil` names one way in which the export goes wrong (see SPOILED), or is None.
"""
import ctypes

from PIL import Image

SCHEMA_NAME, ARRAY_NAME = b"arrow_schema", b"arrow_array"

# Exports that a reader must not use: it reads the image some other way instead.
SPOILED = ["raises", "not a pair", "wrong capsule name", "released", "format", "nulls", "short", "short child"]


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


_RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
_RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", _RELEASE_SCHEMA),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", _RELEASE_ARRAY),
    ("private_data", ctypes.c_void_p),
]

# The memory belongs to the image that exported it, so releasing has nothing to do.
_release_schema = _RELEASE_SCHEMA(lambda schema: None)
_release_array = _RELEASE_ARRAY(lambda array: None)

_capsule = ctypes.pythonapi.PyCapsule_New
_capsule.restype = ctypes.py_object
_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class _Export:
    """The structures of one export, with non-zero offsets throughout: the array starts 2 pixels
    into its samples, and the samples (of a list array) 3 bytes into their buffer."""

    def __init__(self, mode, pixel_count, pixels, spoil):
        multi = mode != "L"
        lead = 2
        child_lead = 3 if multi else 0
        pixel_bytes = 4 if multi else 1
        self.data = ctypes.create_string_buffer(b"\xab" * (child_lead + lead * pixel_bytes) + pixels)
        self.validity = ctypes.create_string_buffer(b"\xfe" * (pixel_count // 8 + 1))
        samples = ArrowArray(
            # A list array's samples start at the list's own offset, and go on past its last list.
            length=(lead + pixel_count) * 4 if multi else pixel_count,
            offset=child_lead if multi else lead,
            n_buffers=2,
            buffers=(ctypes.c_void_p * 2)(None, ctypes.addressof(self.data)),
            release=_release_array,
        )
        samples_schema = ArrowSchema(format=b"c" if spoil == "format" and not multi else b"C", release=_release_schema)
        if multi:
            self.samples, self.samples_schema = samples, samples_schema
            self.array = ArrowArray(
                length=pixel_count,
                offset=lead,
                n_buffers=1,
                buffers=(ctypes.c_void_p * 1)(None),
                n_children=1,
                children=(ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(samples)),
                release=_release_array,
            )
            self.schema = ArrowSchema(
                format=b"+w:3" if spoil == "format" else b"+w:4",
                n_children=1,
                children=(ctypes.POINTER(ArrowSchema) * 1)(ctypes.pointer(samples_schema)),
                release=_release_schema,
            )
        else:
            self.array, self.schema = samples, samples_schema
        if spoil == "short":
            self.array.length -= 1
        if spoil == "short child":
            samples.length -= 1
        if spoil == "nulls":
            self.array.null_count = 1
            self.array.buffers[0] = ctypes.addressof(self.validity)
        if spoil == "released":
            self.array.release = _RELEASE_ARRAY()

    def capsules(self, spoil):
        schema = _capsule(ctypes.addressof(self.schema), SCHEMA_NAME, None)
        array = _capsule(ctypes.addressof(self.array), b"arrow" if spoil == "wrong capsule name" else ARRAY_NAME, None)
        return array if spoil == "not a pair" else (schema, array)


class SharedImage(Image.Image):
    def __arrow_c_array__(self, requested_schema=None):
        if self.spoil == "raises":
            raise ValueError("Image is in multiple array blocks, use imaging_new_block for zero copy")
        export = _Export(self.mode, self.width * self.height, self.exported_pixels, self.spoil)
        self.exports.append(export)  # as long as the image lives
        return export.capsules(self.spoil)


def shared(img, pixels, spoil=None):
    copy = img.copy()
    copy.__class__ = SharedImage
    copy.exported_pixels, copy.spoil, copy.exports = pixels, spoil, []
    return copy


def pillow_layout(img):
    """The image's pixels as Pillow keeps them: RGB padded to 4 bytes a pixel."""
    return img.tobytes("raw", "RGBX") if img.mode == "RGB" else img.tobytes()
