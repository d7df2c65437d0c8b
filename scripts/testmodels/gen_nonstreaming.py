"""Scripted non-streaming speech models (architectures 0 and 1).

The encoder turns [batch, samples] float audio into [1, frames, WIDTH] hidden
states with one frame per HOP samples (frames = samples // HOP). The merged
decoder ignores the audio: it emits a fixed script of tokens, one per run.
It works out its step from the length of the self-attention cache it is fed
("past_key_values.0.decoder.key": step 0 while "use_cache_branch" is false,
else the cache length), and it checks that "input_ids" holds the token it
emitted at the previous step (the start token 1 at step 0); a wrong input
gives "<unk>" (id 0) instead of the scripted token. So the decoded tokens
come out as scripted only when the start token, the cache feedback and the
cache branch flag are all right.

The variant with attention outputs adds "cross_attentions.<layer>", each
[1, HEADS, 1, frames]: at step s the frames f with f * N // frames == s are 1
and all others 0 (N = length of the script), so word times are known:
text token s covers the s-th of N equal bands of the segment.

The alignment model takes "input_ids" [1, n] and "encoder_hidden_states" and
returns a dummy output 0 and ALIGN_LAYERS maps [1, HEADS, n, frames] in which
row r is 1 on the frames with f * n // frames == r (a variant has only the
n - 2 rows of the text tokens).

Folders written (each with "tokenizer.bin", the shared test vocabulary):
  tiny/            arch 0: encoder_model.ort, decoder_model_merged.ort
  tiny_attention/  tiny + decoder_with_attention.ort
  tiny_alignment/  tiny + alignment_model.ort
  tiny_both/       tiny + decoder_with_attention.ort + alignment_model.ort
  tiny_masked/     arch 0 with a two-input encoder (audio, "attention_mask")
                   and a decoder with "encoder_attention_mask" (4 x 6 + 4 inputs)
  base/            arch 1 (8 layers): encoder_model.ort, decoder_model_merged.ort
  variants/        single files for edge cases, see VARIANTS below
and expected.json: the scripted token ids and texts of every decoder.
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ortkit  # noqa: E402
import vocab  # noqa: E402
from ortkit import TensorProto, helper, np  # noqa: E402

HOP = 160
WIDTH = 16
HEADS = 2
ALIGN_LAYERS = 2
INT64_MAX = 2**63 - 1

# Architecture records: layers, kv heads, head dim.
ARCHS = {0: (6, 8, 36), 1: (8, 8, 52)}


def suffixes(layers):
    out = []
    for i in range(layers):
        for part in ("decoder", "encoder"):
            for kind in ("key", "value"):
                out.append("%d.%s.%s" % (i, part, kind))
    return out


def i64(values):
    return np.array(values, dtype=np.int64)


def encoder_model(with_mask=False, rank1=False, float16=False):
    nodes = []
    inputs = []
    if rank1:
        inputs.append(helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["samples"]))
        nodes.append(ortkit.const("two_d", i64([1, -1])))
        nodes.append(helper.make_node("Reshape", ["input_values", "two_d"], ["audio"]))
    elif float16:
        inputs.append(helper.make_tensor_value_info("input_values", TensorProto.FLOAT16, ["batch", "samples"]))
        nodes.append(helper.make_node("Cast", ["input_values"], ["audio"], to=TensorProto.FLOAT))
    else:
        inputs.append(helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch", "samples"]))
        nodes.append(helper.make_node("Identity", ["input_values"], ["audio"]))
    nodes += [
        helper.make_node("Shape", ["audio"], ["samples"], start=1, end=2),
        ortkit.const("hop", i64([HOP])),
        helper.make_node("Div", ["samples", "hop"], ["frames"]),
        helper.make_node("Mul", ["frames", "hop"], ["used"]),
        ortkit.const("zero", i64([0])),
        ortkit.const("axis1", i64([1])),
        helper.make_node("Slice", ["audio", "zero", "used", "axis1"], ["cut"]),
        ortkit.const("one", i64([1])),
        helper.make_node("Concat", ["one", "frames", "hop"], ["framed_shape"], axis=0),
        helper.make_node("Reshape", ["cut", "framed_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["level"], axes=[2], keepdims=1),
        ortkit.const("ones_w", np.ones([WIDTH], dtype=np.float32)),
        helper.make_node("Mul", ["level", "ones_w"], ["hidden0"]),
    ]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "samples"]))
        nodes += [
            helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
            helper.make_node("ReduceMean", ["mask_f"], ["mask_mean"], keepdims=0),
            helper.make_node("Mul", ["hidden0", "mask_mean"], ["last_hidden_state"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["hidden0"], ["last_hidden_state"]))
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "frames", WIDTH])]
    graph = helper.make_graph(nodes, "encoder", inputs, outputs)
    return ortkit.make_model(graph)


def decoder_model(arch, script, vocab_size, with_mask=False, attention=False, cache_flag=True, present=True,
                  extra_logits=0, attention_type=TensorProto.FLOAT):
    """A merged decoder that emits `script` (token ids), one per run; the step
    wraps around after the end of the script. Its logits have vocab_size +
    extra_logits entries (ids past the vocabulary, as padded real models have)."""
    layers, kv_heads, head_dim = ARCHS[arch]
    vocab_size += extra_logits
    k = len(script)
    table = np.zeros([k, vocab_size], dtype=np.float32)
    for s, t in enumerate(script):
        table[s, t] = 1.0
    # The input expected at step s: the token of step s - 1 (cyclically), and
    # the start token at the very first step.
    previous = i64([script[-1]] + list(script[:-1]))
    unk = np.zeros([1, vocab_size], dtype=np.float32)
    unk[0, vocab.UNK_ID] = 1.0

    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", 1]),
        helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, ["batch", "frames", WIDTH]),
    ]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, ["batch", "samples"]))
    for suf in suffixes(layers):
        length = "past_len" if ".decoder." in suf else "enc_len"
        inputs.append(helper.make_tensor_value_info("past_key_values." + suf, TensorProto.FLOAT,
                                                    ["batch", kv_heads, length, head_dim]))
    nodes = []
    if with_mask:
        # The mask must be all ones, like the input token.
        nodes += [
            helper.make_node("ReduceMin", ["encoder_attention_mask"], ["mask_min"], keepdims=0),
            ortkit.const("one_mask", np.array(1, dtype=np.int64)),
            helper.make_node("Equal", ["mask_min", "one_mask"], ["mask_ok"]),
        ]
    else:
        nodes.append(ortkit.const("mask_ok", np.array(True)))
    if cache_flag:
        inputs.append(helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1]))
        nodes.append(helper.make_node("Identity", ["use_cache_branch"], ["use_cache"]))
    else:
        nodes.append(ortkit.const("use_cache", np.array([False])))

    nodes += [
        helper.make_node("Cast", ["use_cache"], ["use_cache_i"], to=TensorProto.INT64),
        helper.make_node("Shape", ["past_key_values.0.decoder.key"], ["past_len"], start=2, end=3),
        helper.make_node("Mul", ["use_cache_i", "past_len"], ["raw_step"]),
        ortkit.const("script_len", i64([k])),
        helper.make_node("Mod", ["raw_step", "script_len"], ["step"]),
        ortkit.const("table", table),
        helper.make_node("Gather", ["table", "step"], ["scripted"], axis=0),
        ortkit.const("previous", previous),
        helper.make_node("Gather", ["previous", "step"], ["expected_later"], axis=0),
        ortkit.const("zero_step", i64([0])),
        helper.make_node("Equal", ["raw_step", "zero_step"], ["first_step"]),
        ortkit.const("bos", i64([vocab.BOS_ID])),
        helper.make_node("Where", ["first_step", "bos", "expected_later"], ["expected_input"]),
        ortkit.const("flat", i64([-1])),
        helper.make_node("Reshape", ["input_ids", "flat"], ["input_flat"]),
        helper.make_node("Equal", ["input_flat", "expected_input"], ["input_matches"]),
        helper.make_node("And", ["input_matches", "mask_ok"], ["input_ok"]),
        ortkit.const("unk_row", unk),
        helper.make_node("Where", ["input_ok", "scripted", "unk_row"], ["logits_2d"]),
        ortkit.const("logits_shape", i64([1, 1, vocab_size])),
        helper.make_node("Reshape", ["logits_2d", "logits_shape"], ["logits"]),
        # Cache plumbing.
        ortkit.const("new_kv", np.full([1, kv_heads, 1, head_dim], 0.5, dtype=np.float32)),
        ortkit.const("one_i", i64([1])),
        helper.make_node("Sub", ["one_i", "use_cache_i"], ["fresh"]),
        helper.make_node("Mul", ["fresh", "past_len"], ["keep_from"]),
        ortkit.const("to_end", i64([INT64_MAX])),
        ortkit.const("axis2", i64([2])),
        helper.make_node("Shape", ["encoder_hidden_states"], ["enc_frames"], start=1, end=2),
        ortkit.const("kv_lead", i64([1, kv_heads])),
        ortkit.const("kv_tail", i64([head_dim])),
        helper.make_node("Concat", ["kv_lead", "enc_frames", "kv_tail"], ["cross_shape"], axis=0),
        helper.make_node("Expand", ["new_kv", "cross_shape"], ["cross_kv"]),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, vocab_size])]
    for suf in suffixes(layers):
        past = "past_key_values." + suf
        if not present:
            continue
        out = "present." + suf
        if ".decoder." in suf:
            nodes += [
                helper.make_node("Concat", [past, "new_kv"], [out + "_all"], axis=2),
                helper.make_node("Slice", [out + "_all", "keep_from", "to_end", "axis2"], [out]),
            ]
            outputs.append(helper.make_tensor_value_info(out, TensorProto.FLOAT,
                                                         ["batch", kv_heads, "present_len", head_dim]))
        else:
            nodes.append(helper.make_node("Where", ["use_cache", past, "cross_kv"], [out]))
            outputs.append(helper.make_tensor_value_info(out, TensorProto.FLOAT,
                                                         ["batch", kv_heads, "enc_len_out", head_dim]))
    if attention:
        nodes += [
            helper.make_node("Squeeze", ["enc_frames"], ["frames_scalar"]),
            ortkit.const("zero_s", np.array(0, dtype=np.int64)),
            ortkit.const("one_s", np.array(1, dtype=np.int64)),
            helper.make_node("Range", ["zero_s", "frames_scalar", "one_s"], ["frame_ids"]),
            helper.make_node("Mul", ["frame_ids", "script_len"], ["scaled"]),
            helper.make_node("Div", ["scaled", "enc_frames"], ["band"]),
            helper.make_node("Equal", ["band", "step"], ["in_band"]),
            helper.make_node("Cast", ["in_band"], ["band_f"], to=attention_type),
            ortkit.const("att_lead", i64([1, HEADS, 1])),
            helper.make_node("Concat", ["att_lead", "enc_frames"], ["att_shape"], axis=0),
            helper.make_node("Expand", ["band_f", "att_shape"], ["attention_map"]),
        ]
        for i in range(layers):
            name = "cross_attentions.%d" % i
            nodes.append(helper.make_node("Identity", ["attention_map"], [name]))
            outputs.append(helper.make_tensor_value_info(name, attention_type, [1, HEADS, 1, "frames"]))
    graph = helper.make_graph(nodes, "decoder", inputs, outputs)
    return ortkit.make_model(graph)


def alignment_model(text_rows=False):
    """Rows are all n ids, or with text_rows only the n - 2 text tokens (none
    for [start, end])."""
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "tokens"]),
        helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "frames", WIDTH]),
    ]
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["token_values"], to=TensorProto.FLOAT),
        helper.make_node("Shape", ["encoder_hidden_states"], ["f"], start=1, end=2),
        helper.make_node("Shape", ["input_ids"], ["n_all"], start=1, end=2),
        ortkit.const("dropped", i64([2 if text_rows else 0])),
        helper.make_node("Sub", ["n_all", "dropped"], ["n"]),
        helper.make_node("Squeeze", ["n"], ["n_s"]),
        helper.make_node("Squeeze", ["f"], ["f_s"]),
        ortkit.const("zero_s", np.array(0, dtype=np.int64)),
        ortkit.const("one_s", np.array(1, dtype=np.int64)),
        helper.make_node("Range", ["zero_s", "n_s", "one_s"], ["rows"]),
        helper.make_node("Range", ["zero_s", "f_s", "one_s"], ["frames"]),
        ortkit.const("axis1", i64([1])),
        helper.make_node("Unsqueeze", ["rows", "axis1"], ["rows_col"]),
        helper.make_node("Mul", ["frames", "n"], ["scaled"]),
        helper.make_node("Div", ["scaled", "f"], ["band"]),
        helper.make_node("Equal", ["rows_col", "band"], ["hit"]),
        helper.make_node("Cast", ["hit"], ["hit_f"], to=TensorProto.FLOAT),
        ortkit.const("lead", i64([1, HEADS])),
        helper.make_node("Concat", ["lead", "n", "f"], ["map_shape"], axis=0),
        helper.make_node("Expand", ["hit_f", "map_shape"], ["map"]),
    ]
    outputs = [helper.make_tensor_value_info("token_values", TensorProto.FLOAT, [1, "tokens"])]
    for i in range(ALIGN_LAYERS):
        name = "cross_attentions.%d" % i
        nodes.append(helper.make_node("Identity", ["map"], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT,
                                                     [1, HEADS, "rows" if text_rows else "tokens", "frames"]))
    graph = helper.make_graph(nodes, "alignment", inputs, outputs)
    return ortkit.make_model(graph)


def main():
    out, conv = ortkit.args()
    v = vocab.build_vocab()
    size = len(v)

    def ids(text):
        return v.encode_longest_match(text)

    scripts = {
        "hello": ids(" hello world") + [vocab.EOS_ID],
        "base": ids(" ask not") + [vocab.EOS_ID],
        "loop": ids(" one two"),
        "end_first": [vocab.EOS_ID],
        "oov": [ids(" hello")[0], size + 5, vocab.PLACEHOLDER_ID, ids(" world")[0], vocab.EOS_ID],
    }

    def folder(name, files):
        path = os.path.join(out, name)
        os.makedirs(path, exist_ok=True)
        vocab.write_tokenizer_bin(os.path.join(path, "tokenizer.bin"), v.tokens)
        for file_name, model in files:
            ortkit.save(model, path, file_name[:-len(".ort")], conv)
        return path

    encoder = encoder_model()
    hello = decoder_model(0, scripts["hello"], size)
    hello_attention = decoder_model(0, scripts["hello"], size, attention=True)
    alignment = alignment_model()

    tiny = folder("tiny", [("encoder_model.ort", encoder), ("decoder_model_merged.ort", hello)])
    folder("tiny_attention", [])
    folder("tiny_alignment", [])
    folder("tiny_both", [])
    for name in ("tiny_attention", "tiny_alignment", "tiny_both"):
        for f in ("encoder_model.ort", "decoder_model_merged.ort"):
            shutil.copy(os.path.join(tiny, f), os.path.join(out, name, f))
    ortkit.save(hello_attention, os.path.join(out, "tiny_attention"), "decoder_with_attention", conv)
    ortkit.save(alignment, os.path.join(out, "tiny_alignment"), "alignment_model", conv)
    shutil.copy(os.path.join(out, "tiny_attention", "decoder_with_attention.ort"), os.path.join(out, "tiny_both"))
    shutil.copy(os.path.join(out, "tiny_alignment", "alignment_model.ort"), os.path.join(out, "tiny_both"))

    folder("tiny_masked", [("encoder_model.ort", encoder_model(with_mask=True)),
                           ("decoder_model_merged.ort", decoder_model(0, scripts["hello"], size, with_mask=True))])
    folder("base", [("encoder_model.ort", encoder),
                    ("decoder_model_merged.ort", decoder_model(1, scripts["base"], size))])

    # VARIANTS: single files for edge cases (all architecture 0 unless named).
    folder("variants", [
        ("decoder_loop.ort", decoder_model(0, scripts["loop"], size)),
        ("decoder_loop_attention.ort", decoder_model(0, scripts["loop"], size, attention=True)),
        ("decoder_end_first.ort", decoder_model(0, scripts["end_first"], size)),
        ("decoder_oov_attention.ort", decoder_model(0, scripts["oov"], size, attention=True, extra_logits=8)),
        ("decoder_attention_f16.ort", decoder_model(0, scripts["hello"], size, attention=True,
                                                    attention_type=TensorProto.FLOAT16)),
        ("decoder_mask.ort", decoder_model(0, scripts["hello"], size, with_mask=True)),
        ("decoder_no_cache_flag.ort", decoder_model(0, scripts["hello"], size, cache_flag=False)),
        ("decoder_no_present.ort", decoder_model(0, scripts["hello"], size, present=False)),
        ("encoder_mask.ort", encoder_model(with_mask=True)),
        ("encoder_rank1.ort", encoder_model(rank1=True)),
        ("encoder_float16.ort", encoder_model(float16=True)),
        ("alignment_text_rows.ort", alignment_model(text_rows=True)),
    ])

    expected = {
        "hop": HOP,
        "heads": HEADS,
        "alignment_layers": ALIGN_LAYERS,
        "vocab_size": size,
        "scripts": {name: {"ids": script, "text": v.decode([t for t in script if 0 <= t < size and v.tokens[t]])}
                    for name, script in scripts.items()},
    }
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
