"""Listing and file-information answers taken apart: the same as decoding the body and
splitting it, for any bytes, and at a cost that follows the answer rather than the body."""
from hypothesis import given, strategies as st

from tests.capped import run_capped
from quillmarsh.ios.filepipe import HEADER, MAGIC, OP_DATA, Filepipe


class Canned:
    """A stream whose only reply is `body`; what is sent to it is dropped."""

    def __init__(self, body):
        self.reply = memoryview(HEADER.pack(MAGIC, HEADER.size + len(body), HEADER.size, 0, OP_DATA) + body)

    def sendall(self, data):
        pass

    def recv(self, n):
        piece, self.reply = self.reply[:n], self.reply[n:]
        return bytes(piece)


def pieces(body):
    return body.decode("utf-8", "replace").split("\0")


# Zero bytes, names, and the starts, middles and ends of valid and invalid UTF-8 sequences, so
# that keys whose bytes differ meet as one decoded text.
FRAGMENTS = [b"\0", b"a", b".", b"..", b"\xff", b"\xc3", b"\xa9", b"\xc3\xa9", b"\xe2\x82", b"\xef\xbf\xbd",
             b"\xed\xa0\x80", b"\xe0\x80", b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80", b"\xf4\x90\x80\x80", b"\x80"]
bodies = st.one_of(st.binary(max_size=64), st.lists(st.sampled_from(FRAGMENTS), max_size=40).map(b"".join))


@given(bodies)
def test_listing_is_the_decoded_names(body):
    assert Filepipe(Canned(body)).listdir("/x") == [p for p in pieces(body) if p not in ("", ".", "..")]


@given(bodies)
def test_information_is_the_dictionary_of_the_decoded_pairs(body):
    split = pieces(body)
    expected = dict(zip(split[::2], split[1::2]))
    assert list(Filepipe(Canned(body)).stat("/x").items()) == list(expected.items())


def test_a_body_of_zero_bytes_costs_what_its_answer_holds():
    # 64 MiB of zero bytes are 64 million empty pieces: they used to be held all at once, then
    # again in pairs, about 2 GiB.
    code = ("from tests.test_filepipe_answers import Canned\n"
            "from quillmarsh.ios.filepipe import Filepipe\n"
            "body = bytes(64 << 20)\n"
            "result = [Filepipe(Canned(body)).listdir('/x'), Filepipe(Canned(body)).stat('/x')]")
    assert run_capped(code) == [[], {"": ""}]
