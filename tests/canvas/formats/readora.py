"""Prints what Python's own zip and XML readers find in an OpenRaster file: the canvas and
one line per layer, bottom first: x y width height opacity(0-255) visible name.
Layer sizes come from each PNG's header."""
import struct
import sys
import xml.etree.ElementTree as ET
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    first = z.infolist()[0]
    assert first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED
    assert z.read("mimetype") == b"image/openraster"
    image = ET.fromstring(z.read("stack.xml"))
    layers = image.find("stack").findall("layer")
    print("image", image.get("w"), image.get("h"), len(layers))
    for layer in reversed(layers):
        png = z.read(layer.get("src"))
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = struct.unpack(">II", png[16:24])
        opacity = round(float(layer.get("opacity", "1")) * 255)
        visible = 0 if layer.get("visibility") == "hidden" else 1
        print("layer", layer.get("x"), layer.get("y"), width, height, opacity, visible, layer.get("name"))
