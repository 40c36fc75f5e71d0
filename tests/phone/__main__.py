"""Run the simulated phone by hand:

    /usr/bin/python3 -m tests.phone --socket /tmp/mux.sock
    USBMUXD_SOCKET_ADDRESS=UNIX:/tmp/mux.sock idevice_id -l
"""

import argparse
import signal
import threading

from tests.phone import MuxDaemon, SimDevice

DEFAULT_UDID = "00008110-000A1B2C3D4E801E"


def main() -> None:
    parser = argparse.ArgumentParser(prog="python3 -m tests.phone", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", help="Unix socket path for the usbmux daemon")
    where.add_argument("--tcp", type=int, help="loopback TCP port for the usbmux daemon (0: any)")
    parser.add_argument("--udid", default=DEFAULT_UDID)
    args = parser.parse_args()

    device = SimDevice(device_id=1, udid=args.udid)
    daemon = MuxDaemon(args.socket, args.tcp, devices=[device]).start()
    print(f"simulated phone {args.udid}: USBMUXD_SOCKET_ADDRESS={daemon.address}", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    daemon.stop()


if __name__ == "__main__":
    main()
