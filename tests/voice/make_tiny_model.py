#!/usr/bin/env python3
"""Writes a tiny speech model with random weights in whisper.cpp's ggml file format, for tests and benchmarks.

One encoder and one decoder layer of width 64, a multilingual vocabulary (so the engine detects languages), f16
weights: about 7 MB. It recognises nothing, but it loads, runs every step of a real transcription and answers
text made of its vocabulary. With --stop the decoder answers " w1" and then the end of text, so a
transcription reads "w1" and ends after two steps.

Usage: make_tiny_model.py OUT [--stop]
"""
import random
import struct
import sys

N_VOCAB = 51865  # multilingual
N_TEXT_WORDS = 50257  # the ordinary tokens; the special ones are named by the loader
STATE = 64
HEADS = 1
AUDIO_CTX = 1500
TEXT_CTX = 448
MELS = 80
N_FFT = 201
EOT = 50257


def main():
    out = sys.argv[1]
    stop = "--stop" in sys.argv[2:]
    rng = random.Random(7)
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, AUDIO_CTX, STATE, HEADS, 1, TEXT_CTX, STATE, HEADS, 1, MELS, 1))
        f.write(struct.pack("<ii", MELS, N_FFT))
        f.write(pack_f32([rng.random() * 0.02 for _ in range(MELS * N_FFT)]))
        f.write(struct.pack("<i", N_TEXT_WORDS))
        for i in range(N_TEXT_WORDS):
            word = b" " if i == 0 else (" w%d" % i).encode()
            f.write(struct.pack("<I", len(word)) + word)
        for name, shape, half, values in tensors(rng, stop):
            encoded = name.encode()
            f.write(struct.pack("<iii", len(shape), len(encoded), 1 if half else 0))
            f.write(struct.pack("<%di" % len(shape), *shape))
            f.write(encoded)
            f.write(pack_f16(values) if half else pack_f32(values))


def pack_f32(values):
    return struct.pack("<%df" % len(values), *values)


def pack_f16(values):
    return struct.pack("<%de" % len(values), *values)


def tensors(rng, stop):
    """(name, shape as ggml ne, f16?, values) of every tensor the loader expects."""

    def rand(n, scale=0.1):
        return [rng.uniform(-scale, scale) for _ in range(n)]

    def ones(n):
        return [1.0] * n

    def block(prefix, cross):
        parts = [("mlp_ln", None), ("attn_ln", None)] + ([("cross_attn_ln", None)] if cross else [])
        for ln, _ in parts:
            yield prefix + ln + ".weight", [STATE], False, ones(STATE)
            yield prefix + ln + ".bias", [STATE], False, rand(STATE)
        yield prefix + "mlp.0.weight", [STATE, 4 * STATE], True, rand(4 * STATE * STATE)
        yield prefix + "mlp.0.bias", [4 * STATE], False, rand(4 * STATE)
        yield prefix + "mlp.2.weight", [4 * STATE, STATE], True, rand(4 * STATE * STATE)
        yield prefix + "mlp.2.bias", [STATE], False, rand(STATE)
        for attn in ["attn"] + (["cross_attn"] if cross else []):
            for part in ["query", "key", "value", "out"]:
                yield prefix + attn + "." + part + ".weight", [STATE, STATE], True, rand(STATE * STATE)
                if part != "key":
                    yield prefix + attn + "." + part + ".bias", [STATE], False, rand(STATE)

    yield "encoder.positional_embedding", [STATE, AUDIO_CTX], False, rand(STATE * AUDIO_CTX)
    yield "encoder.conv1.weight", [3, MELS, STATE], True, rand(3 * MELS * STATE)
    yield "encoder.conv1.bias", [1, STATE], False, rand(STATE)
    yield "encoder.conv2.weight", [3, STATE, STATE], True, rand(3 * STATE * STATE)
    yield "encoder.conv2.bias", [1, STATE], False, rand(STATE)
    yield "encoder.ln_post.weight", [STATE], False, ones(STATE)
    yield "encoder.ln_post.bias", [STATE], False, rand(STATE)
    yield from block("encoder.blocks.0.", False)
    yield "decoder.positional_embedding", [STATE, TEXT_CTX], False, rand(STATE * TEXT_CTX)
    embedding = rand(STATE * N_VOCAB, 0.5)
    if stop:
        # The final layer norm answers its bias alone (weight 0), and only two rows point along it: the end of text
        # first, then " w1", which wins the first step, where the end of text is not allowed.
        for i in range(N_VOCAB):
            embedding[i * STATE] = 0.0
        embedding[EOT * STATE] = 8.0
        embedding[1 * STATE] = 4.0
    yield "decoder.token_embedding.weight", [STATE, N_VOCAB], True, embedding
    yield "decoder.ln.weight", [STATE], False, [0.0] * STATE if stop else ones(STATE)
    yield "decoder.ln.bias", [STATE], False, [1.0] + [0.0] * (STATE - 1) if stop else rand(STATE)
    yield from block("decoder.blocks.0.", True)


if __name__ == "__main__":
    main()
