"""Run the simulated phone by hand:

    /usr/bin/python3 -m tests.phone --socket /tmp/mux.sock
    USBMUXD_SOCKET_ADDRESS=UNIX:/tmp/mux.sock ideviceinfo

With --files DIR the phone's file services (AFC and the crash-report copier) serve that folder:

    USBMUXD_SOCKET_ADDRESS=UNIX:/tmp/mux.sock idevicecrashreport -k -e /tmp/copied
"""

import argparse
import os
import signal
import threading

from tests.phone import DEFAULT_UDID, SimulatedPhone, afc, pairing


def main() -> None:
    parser = argparse.ArgumentParser(prog="python3 -m tests.phone", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", help="Unix socket path for the usbmux daemon")
    where.add_argument("--tcp", type=int, help="loopback TCP port for the usbmux daemon (0: any)")
    parser.add_argument("--udid", default=DEFAULT_UDID)
    parser.add_argument("--files", help="folder that the phone's file services serve")
    parser.add_argument("--tls", action="store_true", help="file services speak TLS")
    parser.add_argument("--pair", action="store_true", help="the phone takes Pair requests")
    args = parser.parse_args()

    if args.socket:
        folder, name = os.path.split(os.path.abspath(args.socket))
        phone = SimulatedPhone(folder, socket_name=name, udid=args.udid, device_id=1)
    else:
        phone = SimulatedPhone(tcp_port=args.tcp, udid=args.udid, device_id=1)
    if args.files:
        afc.install(phone, os.path.abspath(args.files), tls=args.tls)
    if args.pair:
        pairing.install(phone)
    phone.start()
    print(f"simulated phone {args.udid}: USBMUXD_SOCKET_ADDRESS={phone.address}", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    phone.stop()


if __name__ == "__main__":
    main()
