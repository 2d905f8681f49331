"""Checks that still compare platforms with the old token values."""


def pick_image(device):
    if device.platform == "ap":
        return "ap.img"
    if device.platform == 'TRAFFO':
        return "traffo.img"
    if device.platform == "hyb20":
        return "hyb.img"
    return None


def connect(device, peer):
    session = open_session(platform="mystery9000")
    if device.platform == peer.platform:
        session.mirror(peer)
    if device.os == 'gazrel':
        session.legacy = True
    return session
