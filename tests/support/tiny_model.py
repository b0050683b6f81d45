#!/usr/bin/env python3
"""Writes a tiny ggml speech model that whisper-cli loads and that always says one phrase.

usage: tiny_model.py OUT.bin [--phrase "hello from the tiny model"]

The file follows the engine's loader: the magic, the hyper-parameters (multilingual vocabulary
of 51865, audio context 1500, text context 448, width 32, 2 heads, 1 layer each side, 80 mel
bands, 16-bit weights), an 80 x 201 mel filter bank, the vocabulary (the 256 single bytes, the
phrase's words, end-of-text; the loader adds the other special tokens), then every tensor.

The encoder is random. In the decoder every attention output is zero and the positional
embedding too, so each step sees only the previous token; the feed-forward block maps
"no timestamps" -> word 1 -> word 2 -> ... -> end-of-text along orthogonal (Hadamard) token
embeddings, and the tied output layer picks the next token with a wide margin.
"""
import argparse
import random
import struct

MAGIC = 0x67676D6C
N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_STATE = 32
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1

# Special tokens of a multilingual vocabulary as the loader numbers them.
TOKEN_EOT = 50257
TOKEN_NO_TIMESTAMPS = 50363
FIRST_WORD = 256

F32, F16 = 0, 1
INPUT_SCALE = 2.0    # length of a chained token's embedding per component
OUTPUT_GAIN = 20.0   # how strongly the feed-forward block writes the next token


def hadamard_rows(n):
    rows = [[1]]
    while len(rows) < n:
        rows = [r + r for r in rows] + [r + [-x for x in r] for r in rows]
    return rows


class Writer:
    def __init__(self, out):
        self.out = out

    def ints(self, *values):
        self.out.write(struct.pack(f"<{len(values)}i", *values))

    def tensor(self, name, shape, values, kind):
        """`shape` innermost first, as ggml counts; `values` flat, innermost fastest."""
        count = 1
        for n in shape:
            count *= n
        encoded = name.encode()
        self.ints(len(shape), len(encoded), kind)
        self.ints(*shape)
        self.out.write(encoded)
        if isinstance(values, (bytes, bytearray)):  # already encoded
            assert len(values) == count * (4 if kind == F32 else 2), name
            self.out.write(values)
        else:
            self.out.write(struct.pack(f"<{count}{'f' if kind == F32 else 'e'}", *values))


def build(path, phrase):
    words = phrase.split(" ")
    word_tokens = [(" " + w).encode() for w in words if w]
    if not word_tokens or len(word_tokens) > 30:
        raise SystemExit("the phrase needs 1 to 30 words")
    chain = [TOKEN_NO_TIMESTAMPS] + [FIRST_WORD + i for i in range(len(word_tokens))] + [TOKEN_EOT]
    rows = hadamard_rows(N_STATE)[1:]  # every row but the first sums to zero
    direction = {token: rows[i] for i, token in enumerate(chain)}
    rng = random.Random(7)

    def noise(count, scale=0.02):
        return [rng.gauss(0.0, scale) for _ in range(count)]

    def const(count, value):
        return [value] * count

    with open(path, "wb") as f:
        w = Writer(f)
        w.ints(MAGIC, N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER, N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER,
               N_MELS, FTYPE_F16)

        # Mel filters: overlapping triangles over the 201 frequency bins.
        w.ints(N_MELS, N_FFT)
        filters = []
        for m in range(N_MELS):
            centre = (m + 1) * (N_FFT - 1) / (N_MELS + 1)
            width = (N_FFT - 1) / (N_MELS + 1)
            filters += [max(0.0, 1.0 - abs(b - centre) / width) for b in range(N_FFT)]
        f.write(struct.pack(f"<{len(filters)}f", *filters))

        vocab = [bytes([b]) for b in range(256)] + word_tokens
        vocab += [b""] * (TOKEN_EOT - len(vocab)) + [b"<|endoftext|>"]
        w.ints(len(vocab))
        for token in vocab:
            w.ints(len(token))
            f.write(token)

        s, h4 = N_STATE, 4 * N_STATE
        # Encoder: random, small.
        w.tensor("encoder.positional_embedding", [s, N_AUDIO_CTX], noise(s * N_AUDIO_CTX), F32)
        w.tensor("encoder.conv1.weight", [3, N_MELS, s], noise(3 * N_MELS * s), F16)
        w.tensor("encoder.conv1.bias", [1, s], const(s, 0.0), F32)
        w.tensor("encoder.conv2.weight", [3, s, s], noise(3 * s * s), F16)
        w.tensor("encoder.conv2.bias", [1, s], const(s, 0.0), F32)
        w.tensor("encoder.ln_post.weight", [s], const(s, 1.0), F32)
        w.tensor("encoder.ln_post.bias", [s], const(s, 0.0), F32)
        for i in range(N_LAYER):
            p = f"encoder.blocks.{i}."
            w.tensor(p + "mlp_ln.weight", [s], const(s, 1.0), F32)
            w.tensor(p + "mlp_ln.bias", [s], const(s, 0.0), F32)
            w.tensor(p + "mlp.0.weight", [s, h4], noise(s * h4), F16)
            w.tensor(p + "mlp.0.bias", [h4], const(h4, 0.0), F32)
            w.tensor(p + "mlp.2.weight", [h4, s], noise(h4 * s), F16)
            w.tensor(p + "mlp.2.bias", [s], const(s, 0.0), F32)
            w.tensor(p + "attn_ln.weight", [s], const(s, 1.0), F32)
            w.tensor(p + "attn_ln.bias", [s], const(s, 0.0), F32)
            for name in ("query", "key", "value", "out"):
                w.tensor(p + f"attn.{name}.weight", [s, s], noise(s * s), F16)
                if name != "key":
                    w.tensor(p + f"attn.{name}.bias", [s], const(s, 0.0), F32)

        # Decoder: the token chain.
        w.tensor("decoder.positional_embedding", [s, N_TEXT_CTX], bytes(4 * s * N_TEXT_CTX), F32)
        embedding = bytearray(2 * s * N_VOCAB)  # zero for every token outside the chain
        for token, row in direction.items():
            embedding[2 * token * s:2 * (token + 1) * s] = struct.pack(f"<{s}e", *(INPUT_SCALE * x for x in row))
        w.tensor("decoder.token_embedding.weight", [s, N_VOCAB], embedding, F16)
        w.tensor("decoder.ln.weight", [s], const(s, 1.0), F32)
        w.tensor("decoder.ln.bias", [s], const(s, 0.0), F32)
        # Hidden unit j fires (value N_STATE / 2) only when the layer-normed input is chain[j].
        up = [0.0] * (h4 * s)
        up_bias = [0.0] * h4
        down = [0.0] * (s * h4)
        for j, (previous, following) in enumerate(zip(chain, chain[1:])):
            up[j * s:(j + 1) * s] = direction[previous]
            up_bias[j] = -N_STATE / 2
            for d in range(s):
                down[d * h4 + j] = direction[following][d] * OUTPUT_GAIN / (N_STATE / 2)
        for i in range(N_LAYER):
            p = f"decoder.blocks.{i}."
            w.tensor(p + "mlp_ln.weight", [s], const(s, 1.0), F32)
            w.tensor(p + "mlp_ln.bias", [s], const(s, 0.0), F32)
            w.tensor(p + "mlp.0.weight", [s, h4], up, F16)
            w.tensor(p + "mlp.0.bias", [h4], up_bias, F32)
            w.tensor(p + "mlp.2.weight", [h4, s], down, F16)
            w.tensor(p + "mlp.2.bias", [s], const(s, 0.0), F32)
            for attention in ("attn", "cross_attn"):
                w.tensor(p + f"{attention}_ln.weight", [s], const(s, 1.0), F32)
                w.tensor(p + f"{attention}_ln.bias", [s], const(s, 0.0), F32)
                for name in ("query", "key", "value"):
                    w.tensor(p + f"{attention}.{name}.weight", [s, s], noise(s * s), F16)
                    if name != "key":
                        w.tensor(p + f"{attention}.{name}.bias", [s], const(s, 0.0), F32)
                # A zero output: the step never looks at other tokens or at the audio.
                w.tensor(p + f"{attention}.out.weight", [s, s], const(s * s, 0.0), F16)
                w.tensor(p + f"{attention}.out.bias", [s], const(s, 0.0), F32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--phrase", default="hello from the tiny model")
    args = parser.parse_args()
    build(args.out, args.phrase)


if __name__ == "__main__":
    main()
