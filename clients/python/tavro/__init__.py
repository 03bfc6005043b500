"""A client of tavro_helper, the camera-control service: it starts the
service as a child process and offers each of its commands as a method of
`Helper`, with typed results and a time-out per request.

    from tavro import Helper

    with Helper(simulated_camera=True) as helper:
        camera = helper.connect()
        shot = helper.fire(iso=400, aperture=5.6, shutter_s=1 / 250)
"""
from .errors import (CommandError, HelperNotFound, ProtocolError, ReplyTimeout, ServiceDied,
                     ServiceEnded, TavroError)
from .helper import Helper, method_name
from .results import (Camera, CardFile, Device, Download, Hello, Import, LiveView, ManualCheck,
                      Release, SavedFile, Settings, Shot, Status, Storage)

__all__ = [
    "Helper", "method_name",
    "TavroError", "CommandError", "HelperNotFound", "ProtocolError", "ReplyTimeout",
    "ServiceDied", "ServiceEnded",
    "Camera", "CardFile", "Device", "Download", "Hello", "Import", "LiveView", "ManualCheck",
    "Release", "SavedFile", "Settings", "Shot", "Status", "Storage",
]
