#!/usr/bin/env python3
"""Writes a speech model file in whisper.cpp's ggml format, with zero weights.

No real speech model can be had from the package registries the build may use, so the tests
and the benchmark make their own. The file has the loader's full layout (hyperparameters, 80
mel filters, a multilingual vocabulary that contains " ", every tensor of the encoder and the
decoder), so the real engine loads it and runs the whole inference over it. With zero weights
every logit is equal and the decoder emits vocabulary words: enough to see text come through,
not a transcription.

  make_speech_model.py --layout small OUT   # 64 wide, one layer each side, about 8 MB
  make_speech_model.py --layout tiny OUT    # the tiny model's shape, about 77 MB
  make_speech_model.py --no-space OUT       # without " " in the vocabulary
"""
import argparse
import os
import struct
import sys

MAGIC = 0x67676D6C  # "ggml"
N_VOCAB = 51865  # multilingual: language detection and "en" both work
N_TEXT_TOKENS = 50257  # ids below end-of-text; the loader adds the special tokens itself
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
F32, F16 = 0, 1

LAYOUTS = {
    # width, heads, encoder layers, decoder layers
    "small": (64, 1, 1, 1),
    "tiny": (384, 6, 4, 4),
}

WORDS = ("hello world speech model test note page text word voice time day sound light "
         "water paper table window garden river music letter story friend morning").split()


def vocabulary(with_space=True):
    tokens = []
    for i in range(N_TEXT_TOKENS):
        if i == 220 and with_space:
            tokens.append(b" ")
        elif i < len(WORDS):
            tokens.append((" " + WORDS[i]).encode())
        else:
            tokens.append(f" {WORDS[i % len(WORDS)]}{i}".encode())
    return tokens


def tensors(width, enc_layers, dec_layers):
    """(name, shape innermost first, type) for every tensor the loader expects."""
    out = [
        ("encoder.positional_embedding", (width, N_AUDIO_CTX), F32),
        ("encoder.conv1.weight", (3, N_MELS, width), F16),
        ("encoder.conv1.bias", (1, width), F32),
        ("encoder.conv2.weight", (3, width, width), F16),
        ("encoder.conv2.bias", (1, width), F32),
        ("encoder.ln_post.weight", (width,), F32),
        ("encoder.ln_post.bias", (width,), F32),
    ]

    def block(prefix, cross):
        parts = [("mlp_ln", "ln"), ("attn_ln", "ln")]
        rows = []
        for name, _ in parts:
            rows += [(f"{prefix}.{name}.weight", (width,), F32), (f"{prefix}.{name}.bias", (width,), F32)]
        rows += [
            (f"{prefix}.mlp.0.weight", (width, 4 * width), F16),
            (f"{prefix}.mlp.0.bias", (4 * width,), F32),
            (f"{prefix}.mlp.2.weight", (4 * width, width), F16),
            (f"{prefix}.mlp.2.bias", (width,), F32),
        ]
        attentions = ["attn", "cross_attn"] if cross else ["attn"]
        for attn in attentions:
            rows += [
                (f"{prefix}.{attn}.query.weight", (width, width), F16),
                (f"{prefix}.{attn}.query.bias", (width,), F32),
                (f"{prefix}.{attn}.key.weight", (width, width), F16),
                (f"{prefix}.{attn}.value.weight", (width, width), F16),
                (f"{prefix}.{attn}.value.bias", (width,), F32),
                (f"{prefix}.{attn}.out.weight", (width, width), F16),
                (f"{prefix}.{attn}.out.bias", (width,), F32),
            ]
        if cross:
            rows += [(f"{prefix}.cross_attn_ln.weight", (width,), F32),
                     (f"{prefix}.cross_attn_ln.bias", (width,), F32)]
        return rows

    for i in range(enc_layers):
        out += block(f"encoder.blocks.{i}", cross=False)
    out += [
        ("decoder.positional_embedding", (width, N_TEXT_CTX), F32),
        ("decoder.token_embedding.weight", (width, N_VOCAB), F16),
        ("decoder.ln.weight", (width,), F32),
        ("decoder.ln.bias", (width,), F32),
    ]
    for i in range(dec_layers):
        out += block(f"decoder.blocks.{i}", cross=True)
    return out


def write(path, layout, with_space=True):
    width, heads, enc_layers, dec_layers = LAYOUTS[layout]
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, width, heads, enc_layers, N_TEXT_CTX, width,
                            heads, dec_layers, N_MELS, F16))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write(bytes(4 * N_MELS * N_FFT))
        tokens = vocabulary(with_space)
        f.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            f.write(struct.pack("<I", len(token)))
            f.write(token)
        for name, shape, kind in tensors(width, enc_layers, dec_layers):
            encoded = name.encode()
            f.write(struct.pack("<iii", len(shape), len(encoded), kind))
            f.write(struct.pack(f"<{len(shape)}i", *shape))
            f.write(encoded)
            count = 1
            for n in shape:
                count *= n
            f.write(bytes(count * (4 if kind == F32 else 2)))
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", choices=sorted(LAYOUTS), default="small")
    parser.add_argument("--no-space", action="store_true",
                        help='leave " " out of the vocabulary (the engine then throws while decoding)')
    parser.add_argument("out")
    args = parser.parse_args()
    write(args.out, args.layout, with_space=not args.no_space)
    return 0


if __name__ == "__main__":
    sys.exit(main())
