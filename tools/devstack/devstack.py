#!/usr/bin/env python3
"""Starts the local upstream simulators on loopback and keeps them running until stopped:
the Kelvo API simulator (kelvo_sim.py) and, when chain_sim.py is present beside it, the
registry simulator. Prints their URLs and, with --env-file, writes the service's settings for
them as KEY=value lines (KELVO_API_URL, R2_TRANSIENT_ACCOUNT, AWS_ACCESS_KEY_ID,
AWS_SECRET_ACCESS_KEY, ARKIVE_ENABLED, ARKIVE_RPC_URL, ARKIVE_CONTRACT).

    python3 tools/devstack/devstack.py [--kelvo-port 4101] [--chain-port 4102] [--env-file PATH]

Ports 0 pick free ones. Stops on Ctrl-C or SIGTERM. Reads nothing from standard input.
"""

import argparse
import os
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kelvo_sim  # noqa: E402


def start_chain(port):
    """The registry simulator when its module is present, else None."""
    if not os.path.exists(os.path.join(HERE, "chain_sim.py")):
        return None
    import chain_sim  # noqa: E402 (optional companion)
    return chain_sim.start(port)


def settings(kelvo, chain):
    # The simulator is also the object store, with its own key pair, so the media endpoint's
    # presigned links point at it and open in a browser.
    env = {"KELVO_API_URL": kelvo.url, "R2_TRANSIENT_ACCOUNT": kelvo.root + "/r2",
           "AWS_ACCESS_KEY_ID": kelvo_sim.STORAGE_KEY_ID, "AWS_SECRET_ACCESS_KEY": kelvo_sim.STORAGE_SECRET}
    if chain is not None:
        env.update(ARKIVE_ENABLED="true", ARKIVE_RPC_URL=chain.url, ARKIVE_CONTRACT=chain.address)
    else:
        # Nothing to read the registry from: keep the service from reaching for a public node.
        env.update(ARKIVE_ENABLED="false", ARKIVE_RPC_URL=kelvo.root + "/no-registry")
    return env


def write_env(path, env):
    """Written whole and then renamed, so a reader never sees half a file."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for key, value in env.items():
            f.write(f"{key}={value}\n")
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kelvo-port", type=int, default=4101)
    parser.add_argument("--chain-port", type=int, default=4102)
    parser.add_argument("--no-chain", action="store_true", help="do not start the registry simulator")
    parser.add_argument("--env-file", help="write the service settings here once everything is up")
    parser.add_argument("--kelvo-mode", choices=kelvo_sim.MODES, default="normal")
    parser.add_argument("--polls-to-finish", type=int, default=4)
    args = parser.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    kelvo = kelvo_sim.start(args.kelvo_port, mode=args.kelvo_mode, polls_to_finish=args.polls_to_finish)
    chain = None
    try:
        chain = None if args.no_chain else start_chain(args.chain_port)
        print(f"devstack: Kelvo API simulator on {kelvo.url} (state: {kelvo.root}/_sim/state)", flush=True)
        if chain is not None:
            print(f"devstack: registry simulator on {chain.url} (contract {chain.address})", flush=True)
        else:
            print("devstack: no registry simulator; the registry stays off", flush=True)
        if args.env_file:
            write_env(args.env_file, settings(kelvo, chain))
        while not stop.wait(1):
            pass
    finally:
        if chain is not None:
            chain.stop()
        kelvo.stop()


if __name__ == "__main__":
    main()
