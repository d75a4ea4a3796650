#!/usr/bin/python3
# A Secret Service that never answers, as a hung keyring daemon behaves: it owns the name
# org.freedesktop.secrets on the session bus and drops every call made to it, so each caller
# waits for its own time-out. Prints "ready" once the name is owned; runs until it is killed.
# Needs GLib's Python bindings (python3-gi), hence the system interpreter.
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.secrets"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
own_name = bus.get_unique_name()


def drop_calls(_connection, message, incoming, *_user_data):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL and \
            message.get_destination() in (NAME, own_name):
        return None
    return message


bus.add_filter(drop_calls)
loop = GLib.MainLoop()


def acquired(*_args):
    print("ready", flush=True)


def lost(*_args):
    print(f"could not own {NAME}", file=sys.stderr, flush=True)
    loop.quit()


Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
loop.run()
sys.exit(1)
