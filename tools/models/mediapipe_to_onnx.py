#!/usr/bin/python3
"""Remakes face_landmarks.onnx and face_blendshapes.onnx from the MediaPipe face landmarker.

  mediapipe_to_onnx.py face_landmarker_v2_with_blendshapes.task OUTPUT_FOLDER

The bundle is MediaPipe's face landmarker, float16 version 1 (a zip; SHA-256
64184e229b263107bc2b804c6625db1341ff2bb731874b0bcc2fe6544e0bc9ff, Apache-2.0). Its members
face_landmarks_detector.tflite and face_blendshapes.tflite are each converted with

  python3 -m tf2onnx.convert --tflite MEMBER.tflite --output NAME.onnx --opset 15

(tf2onnx 1.17, which needs TensorFlow). The result is then checked for the tensors the
program uses:

  face_landmarks.onnx:   input "input_12" [1,256,256,3] (RGB, values x/255); outputs
                         "Identity" [1,1,1,1434] (478 points x, y, z; x and y in pixels of
                         the 256 x 256 input), "Identity_1" (face presence logit).
  face_blendshapes.onnx: input "serving_default_input_points:0" [1,146,2] (pixels);
                         output "StatefulPartitionedCall:0" (52 scores).

tf2onnx does not write the same bytes twice (generated names vary), so a remade file is
equivalent to, not identical with, the shipped one; the program ships the files converted
once and the catalogue carries their digests. Without tf2onnx this tool extracts the two
members, says what is missing and stops with status 2.
"""
import hashlib
import importlib.util
import os
import subprocess
import sys
import zipfile

BUNDLE_SHA256 = "64184e229b263107bc2b804c6625db1341ff2bb731874b0bcc2fe6544e0bc9ff"
MEMBERS = {
    "face_landmarks_detector.tflite": "face_landmarks.onnx",
    "face_blendshapes.tflite": "face_blendshapes.onnx",
}
EXPECTED = {
    "face_landmarks.onnx": ({"input_12": [1, 256, 256, 3]}, ["Identity", "Identity_1"]),
    "face_blendshapes.onnx": ({"serving_default_input_points:0": [1, 146, 2]}, ["StatefulPartitionedCall:0"]),
}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def check(path, name):
    """The converted model has the input and outputs the program runs it with."""
    import onnx

    model = onnx.load(path)
    # A dynamic batch axis (tf2onnx names it) stands for the batch of one the program runs.
    inputs = {i.name: [d.dim_value if d.HasField("dim_value") else 1 for d in i.type.tensor_type.shape.dim]
              for i in model.graph.input}
    outputs = [o.name for o in model.graph.output]
    want_inputs, want_outputs = EXPECTED[name]
    for n, shape in want_inputs.items():
        if inputs.get(n) != shape:
            raise SystemExit(f"{name}: input {n} is {inputs.get(n)}, expected {shape}")
    for n in want_outputs:
        if n not in outputs:
            raise SystemExit(f"{name}: no output {n} (outputs: {outputs})")


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    bundle, out = argv
    if sha256(bundle) != BUNDLE_SHA256:
        raise SystemExit(f"{bundle} is not the face landmarker bundle this recipe converts")
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(bundle) as z:
        for member in MEMBERS:
            with open(os.path.join(out, member), "wb") as f:
                f.write(z.read(member))
    if importlib.util.find_spec("tf2onnx") is None:
        print("tf2onnx is not installed (pip install tf2onnx==1.17.0 tensorflow); the .tflite members are in "
              + out, file=sys.stderr)
        return 2
    for member, name in MEMBERS.items():
        target = os.path.join(out, name)
        subprocess.run([sys.executable, "-m", "tf2onnx.convert", "--tflite", os.path.join(out, member),
                        "--output", target, "--opset", "15"], check=True)
        check(target, name)
        print(f"{name}: {os.path.getsize(target)} bytes, sha256 {sha256(target)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
