"""Synthetic streaming speech model (frontend, encoder, adapter, cross_kv,
decoder_kv) whose every output follows a simple known rule.

Written into <out>/:
  streaming_config.json, tokenizer.bin
  frontend.model.ort + frontend.weights.ort   split frontend
  frontend.ort                                 the same frontend in one file
  encoder.ort, adapter.ort, cross_kv.ort, decoder_kv.ort
  decoder_kv_with_attention.ort                decoder with "cross_attentions.<l>" outputs
  expectations.json                            token ids and texts the tests check against
  single/                                      a complete folder with frontend.ort only
  variants/                                    faulty models for failure tests:
      encoder_misaligned.ort   returns one encoded frame fewer than it is given
      cross_kv_4d.ort          "k_cross" with four dimensions
      frontend_weights_int64.ort  a weights model whose output is int64
      frontend_short_carry.ort a frontend in one file whose "sample_buffer_out" holds 78 values
      adapter_narrow.ort       memory frames of decoder_dim - 1 values
      decoder_kv_fail.ort      fails once a position reaches FAIL_POSITION
      decoder_kv_short_logits.ort  logits with one score too few per row

Rules (HOP = 80 samples per feature frame):
  frontend: x = sample_buffer[:sample_len] ++ audio_chunk; k = len(x) // HOP frames;
            feature j = [mean|x| of frame j * fe.scale, frame_count + j,
                         conv1_buffer[0,0,0] + 1, sum(fe.offset)];
            sample_buffer_out = the len(x) % HOP leftover samples, zero padded to 79;
            sample_len_out = leftover count; frame_count_out = frame_count + k;
            conv1_buffer_out = conv1_buffer + 1; conv2_buffer_out = conv2_buffer + k.
  encoder:  encoded j = [f0, f1, window frame count, j].
  adapter:  memory j = [e0, e1, e2, e3, pos_offset + j].
  cross_kv: k_cross[l,0,h,m,:] = memory[m,0] (the level); v_cross[l,0,h,m,:] = memory[m,4].
  decoder:  the mean of out_k_cross picks a script (silence / speech / loud); the
            logits row of position p (= self_len + i) is row p of that script;
            out_k_self appends the fed token ids, out_v_self the positions.
  attention: cross_attentions.<l>[0,h,i,:] is one-hot at frame
            floor(p * frames / ROWS) with value 1 + 0.1 l + 0.01 h.
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

import ortkit  # noqa: E402
import vocab  # noqa: E402

F32 = TensorProto.FLOAT
I64 = TensorProto.INT64

HOP = 80
SAMPLE_BUFFER = 79
SILENCE_LEVEL = 0.002  # below: the silence script (end token first)
LOUD_LEVEL = 0.3       # at or above: the loud script
FAIL_POSITION = 4

V = vocab.build_vocab()

CONFIG = {
    "encoder_dim": 4,
    "decoder_dim": 5,
    "depth": 6,
    "nheads": 2,
    "head_dim": 4,
    "vocab_size": V.size,
    "bos_id": vocab.BOS_ID,
    "eos_id": vocab.EOS_ID,
    "frame_len": HOP,
    "total_lookahead": 3,
    "d_model_frontend": 2,
    "c1": 3,
    "c2": 7,
    "max_seq_len": 448,
}

WIN = 10.0
SPEECH = [  # (token, [(runner-up token, gap below the winner), ...])
    ("\u2581And", []),
    ("\u2581so", [("\u2581So", 1.9)]),
    ("\u2581my", [("\u2581My", 3.3)]),
    ("\u2581fellow", [("\u2581Fellow", 1.9)]),
    ("\u2581Americans", [("\u2581americans", 2.1)]),
    (",", []),
    ("\u2581ask", []), ("\u2581not", []), ("\u2581what", []), ("\u2581your", []),
    ("\u2581country", []), ("\u2581can", []), ("\u2581do", []), ("\u2581for", []),
    ("\u2581you", []), (",", []),
    ("\u2581ask", []), ("\u2581what", []), ("\u2581you", []), ("\u2581can", []),
    ("\u2581do", []), ("\u2581for", []), ("\u2581your", []), ("\u2581country", []),
    (".", []),
]
# "world" and "World" tie at position 1: the lower id wins.
LOUD = [("\u2581Hello", []), ("\u2581world", [("\u2581World", 0.0)]), (".", [])]
SILENCE = []
SCRIPTS = [SILENCE, SPEECH, LOUD]
ROWS = max(len(s) for s in SCRIPTS) + 1  # the last row of every script is the end token


def script_table():
    table = np.zeros((len(SCRIPTS), ROWS, V.size), dtype=np.float32)
    expected = []
    for s, script in enumerate(SCRIPTS):
        ids = []
        for p in range(ROWS):
            if p < len(script):
                tok, runners = script[p]
                tid = V.id_of(tok)
                table[s, p, tid] = WIN
                best = tid
                for r, gap in runners:
                    rid = V.id_of(r)
                    table[s, p, rid] = WIN - gap
                    if gap == 0.0:
                        best = min(best, rid)
                ids.append(best)
            else:
                table[s, p, vocab.EOS_ID] = WIN
        expected.append(ids)
    return table, expected


def c(name, array):
    return ortkit.const(name, np.asarray(array))


def i64(v):
    return np.array(v, dtype=np.int64)


def f32(v):
    return np.array(v, dtype=np.float32)


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(graph, out, name, conv):
    ortkit.save(ortkit.make_model(graph), out, name, conv)


# ---------------------------------------------------------------- frontend

def frontend_nodes(weights_inline):
    n = []
    if weights_inline:
        n += weight_consts()
    n += [
        c("zero1", i64([0])), c("one1", i64([1])), c("axis1", i64([1])),
        c("hop", i64([HOP])), c("sb_len", i64([SAMPLE_BUFFER])),
        helper.make_node("Slice", ["sample_buffer", "zero1", "sample_len", "axis1"], ["carried"]),
        helper.make_node("Concat", ["carried", "audio_chunk"], ["x"], axis=1),
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Slice", ["x_shape", "one1", c_name("two1", n, i64([2]))], ["total"]),
        helper.make_node("Div", ["total", "hop"], ["k"]),
        helper.make_node("Mul", ["k", "hop"], ["used"]),
        helper.make_node("Sub", ["total", "used"], ["rem"]),
        helper.make_node("Slice", ["x", "zero1", "used", "axis1"], ["framed_flat"]),
        helper.make_node("Concat", ["one1", "k", "hop"], ["frames_shape"], axis=0),
        helper.make_node("Reshape", ["framed_flat", "frames_shape"], ["frames"], allowzero=1),
        helper.make_node("Abs", ["frames"], ["frames_abs"]),
        helper.make_node("ReduceMean", ["frames_abs"], ["level_raw"], axes=[2], keepdims=1),
        helper.make_node("Mul", ["level_raw", "fe.scale"], ["level"]),
        # frame index
        helper.make_node("Squeeze", ["frame_count"], ["fc_scalar"]),
        helper.make_node("Squeeze", ["k"], ["k_scalar"]),
        helper.make_node("Add", ["fc_scalar", "k_scalar"], ["fc_end"]),
        c("one_s", np.array(1, dtype=np.int64)),
        helper.make_node("Range", ["fc_scalar", "fc_end", "one_s"], ["idx_i"]),
        helper.make_node("Cast", ["idx_i"], ["idx_f"], to=F32),
        helper.make_node("Concat", ["one1", "k", "one1"], ["col_shape"], axis=0),
        helper.make_node("Reshape", ["idx_f", "col_shape"], ["idx"], allowzero=1),
        # chunk counter from the first convolution carry
        c("one_f", f32([1.0])),
        helper.make_node("Add", ["conv1_buffer", "one_f"], ["conv1_buffer_out"]),
        c("c0_starts", i64([0, 0, 0])), c("c0_ends", i64([1, 1, 1])), c("c0_axes", i64([0, 1, 2])),
        helper.make_node("Slice", ["conv1_buffer_out", "c0_starts", "c0_ends", "c0_axes"], ["chunk_no"]),
        helper.make_node("Expand", ["chunk_no", "col_shape"], ["chunk_col"]),
        helper.make_node("ReduceSum", ["fe.offset"], ["offset_sum"], keepdims=0),
        helper.make_node("Expand", ["offset_sum", "col_shape"], ["offset_col"]),
        helper.make_node("Concat", ["level", "idx", "chunk_col", "offset_col"], ["features"], axis=2),
        # carries
        helper.make_node("Slice", ["x", "used", "total", "axis1"], ["tail"]),
        helper.make_node("Sub", ["sb_len", "rem"], ["pad_right"]),
        helper.make_node("Concat", ["zero1", "zero1", "zero1", "pad_right"], ["pads"], axis=0),
        helper.make_node("Pad", ["tail", "pads"], ["sample_buffer_out"]),
        helper.make_node("Identity", ["rem"], ["sample_len_out"]),
        helper.make_node("Add", ["frame_count", "k"], ["frame_count_out"]),
        helper.make_node("Cast", ["k"], ["k_f"], to=F32),
        helper.make_node("Add", ["conv2_buffer", "k_f"], ["conv2_buffer_out"]),
    ]
    return n


def c_name(name, nodes, array):
    nodes.append(c(name, array))
    return name


WEIGHTS = {"fe.scale": f32([1.0]), "fe.offset": f32([[0.25, 0.25], [0.25, 0.25]])}


def weight_consts():
    return [c(name, value) for name, value in WEIGHTS.items()]


def frontend_io(with_weights):
    d1, c1 = CONFIG["d_model_frontend"], CONFIG["c1"]
    inputs = [
        vi("audio_chunk", F32, [1, "n"]),
        vi("sample_buffer", F32, [1, SAMPLE_BUFFER]),
        vi("sample_len", I64, [1]),
        vi("conv1_buffer", F32, [1, d1, 4]),
        vi("conv2_buffer", F32, [1, c1, 4]),
        vi("frame_count", I64, [1]),
    ]
    if with_weights:
        inputs += [vi(name, F32, list(v.shape)) for name, v in WEIGHTS.items()]
    outputs = [
        vi("features", F32, [1, "k", CONFIG["encoder_dim"]]),
        vi("sample_buffer_out", F32, [1, SAMPLE_BUFFER]),
        vi("sample_len_out", I64, [1]),
        vi("conv1_buffer_out", F32, [1, d1, 4]),
        vi("conv2_buffer_out", F32, [1, c1, 4]),
        vi("frame_count_out", I64, [1]),
    ]
    return inputs, outputs


def make_frontend(out, conv):
    inputs, outputs = frontend_io(False)
    save(helper.make_graph(frontend_nodes(True), "frontend", inputs, outputs), out, "frontend", conv)
    inputs, outputs = frontend_io(True)
    save(helper.make_graph(frontend_nodes(False), "frontend_model", inputs, outputs), out, "frontend.model", conv)
    nodes = [c(name + "_c", value) for name, value in WEIGHTS.items()]
    nodes += [helper.make_node("Identity", [name + "_c"], [name]) for name in WEIGHTS]
    outs = [vi(name, F32, list(v.shape)) for name, v in WEIGHTS.items()]
    save(helper.make_graph(nodes, "frontend_weights", [], outs), out, "frontend.weights", conv)


def make_short_carry_frontend(out, conv):
    """A frontend in one file whose "sample_buffer_out" holds 78 values."""
    nodes = frontend_nodes(True)
    for node in nodes:
        for i, name in enumerate(node.output):
            if name == "sample_buffer_out":
                node.output[i] = "sb_full"
    nodes += [
        c("sb_zero", i64([0])), c("sb_short", i64([SAMPLE_BUFFER - 1])), c("sb_axis", i64([1])),
        helper.make_node("Slice", ["sb_full", "sb_zero", "sb_short", "sb_axis"], ["sample_buffer_out"]),
    ]
    inputs, outputs = frontend_io(False)
    outputs[1] = vi("sample_buffer_out", F32, [1, SAMPLE_BUFFER - 1])
    save(helper.make_graph(nodes, "frontend_short_carry", inputs, outputs), out, "frontend_short_carry", conv)


def make_int64_weights(out, conv):
    nodes = [c("w_c", i64([1, 2, 3])), helper.make_node("Identity", ["w_c"], ["fe.index"])]
    save(helper.make_graph(nodes, "frontend_weights_int64", [], [vi("fe.index", I64, [3])]),
         out, "frontend_weights_int64", conv)


# ---------------------------------------------------------------- encoder / adapter

def make_encoder(out, conv, name="encoder", drop_last=False):
    e = CONFIG["encoder_dim"]
    nodes = [
        c("zero1", i64([0])), c("one1", i64([1])), c("two1", i64([2])), c("axis2", i64([2])),
        c("one_s", np.array(1, dtype=np.int64)), c("zero_s", np.array(0, dtype=np.int64)),
        helper.make_node("Shape", ["features"], ["f_shape"]),
        helper.make_node("Slice", ["f_shape", "one1", "two1"], ["t"]),
        helper.make_node("Slice", ["features", "zero1", "two1", "axis2"], ["f01"]),
        helper.make_node("Concat", ["one1", "t", "one1"], ["col_shape"], axis=0),
        helper.make_node("Cast", ["t"], ["t_f"], to=F32),
        helper.make_node("Expand", ["t_f", "col_shape"], ["t_col"]),
        helper.make_node("Squeeze", ["t"], ["t_s"]),
        helper.make_node("Range", ["zero_s", "t_s", "one_s"], ["j_i"]),
        helper.make_node("Cast", ["j_i"], ["j_f"], to=F32),
        helper.make_node("Reshape", ["j_f", "col_shape"], ["j_col"]),
        helper.make_node("Concat", ["f01", "t_col", "j_col"], ["full" if drop_last else "encoded"], axis=2),
    ]
    if drop_last:
        nodes += [
            c("axis1", i64([1])),
            helper.make_node("Sub", ["t", "one1"], ["t_less"]),
            helper.make_node("Slice", ["full", "zero1", "t_less", "axis1"], ["encoded"]),
        ]
    g = helper.make_graph(nodes, name, [vi("features", F32, [1, "t", e])], [vi("encoded", F32, [1, "f", e])])
    save(g, out, name, conv)


def make_adapter(out, conv, name="adapter", narrow=False):
    e, d = CONFIG["encoder_dim"], CONFIG["decoder_dim"]
    nodes = [
        c("one1", i64([1])), c("two1", i64([2])), c("one_s", np.array(1, dtype=np.int64)),
        helper.make_node("Shape", ["encoded"], ["e_shape"]),
        helper.make_node("Slice", ["e_shape", "one1", "two1"], ["n"]),
        helper.make_node("Squeeze", ["n"], ["n_s"]),
        helper.make_node("Squeeze", ["pos_offset"], ["p_s"]),
        helper.make_node("Add", ["p_s", "n_s"], ["p_end"]),
        helper.make_node("Range", ["p_s", "p_end", "one_s"], ["pos_i"]),
        helper.make_node("Cast", ["pos_i"], ["pos_f"], to=F32),
        helper.make_node("Concat", ["one1", "n", "one1"], ["col_shape"], axis=0),
        helper.make_node("Reshape", ["pos_f", "col_shape"], ["pos_col"]),
        helper.make_node("Concat", ["encoded", "pos_col"], ["memory_full"], axis=2),
    ]
    if narrow:  # one channel fewer than decoder_dim
        nodes += [
            c("zero1", i64([0])), c("narrow_end", i64([d - 1])), c("axis2", i64([2])),
            helper.make_node("Slice", ["memory_full", "zero1", "narrow_end", "axis2"], ["memory"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["memory_full"], ["memory"]))
    g = helper.make_graph(nodes, name, [vi("encoded", F32, [1, "n", e]), vi("pos_offset", I64, [1])],
                          [vi("memory", F32, [1, "n", d - 1 if narrow else d])])
    save(g, out, name, conv)


# ---------------------------------------------------------------- cross kv

def make_cross_kv(out, conv, name="cross_kv", four_d=False):
    d = CONFIG["decoder_dim"]
    depth, h, hd = CONFIG["depth"], CONFIG["nheads"], CONFIG["head_dim"]
    nodes = [
        c("zero1", i64([0])), c("one1", i64([1])), c("two1", i64([2])), c("axis2", i64([2])),
        c("four1", i64([4])), c("five1", i64([5])),
        helper.make_node("Shape", ["memory"], ["m_shape"]),
        helper.make_node("Slice", ["m_shape", "one1", "two1"], ["m"]),
        helper.make_node("Slice", ["memory", "zero1", "one1", "axis2"], ["level"]),
        helper.make_node("Slice", ["memory", "four1", "five1", "axis2"], ["pos"]),
    ]
    if four_d:
        nodes += [
            c("pre", i64([1, 1])), c("post", i64([1])), c("full_pre", i64([depth, h])), c("full_post", i64([hd])),
        ]
    else:
        nodes += [
            c("pre", i64([1, 1, 1])), c("post", i64([1])),
            c("full_pre", i64([depth, 1, h])), c("full_post", i64([hd])),
        ]
    nodes += [
        helper.make_node("Concat", ["pre", "m", "post"], ["col_shape"], axis=0),
        helper.make_node("Concat", ["full_pre", "m", "full_post"], ["full_shape"], axis=0),
        helper.make_node("Reshape", ["level", "col_shape"], ["level_col"]),
        helper.make_node("Reshape", ["pos", "col_shape"], ["pos_col"]),
        helper.make_node("Expand", ["level_col", "full_shape"], ["k_cross"]),
        helper.make_node("Expand", ["pos_col", "full_shape"], ["v_cross"]),
    ]
    shape = [depth, h, "m", hd] if four_d else [depth, 1, h, "m", hd]
    g = helper.make_graph(nodes, name, [vi("memory", F32, [1, "m", d])],
                          [vi("k_cross", F32, shape), vi("v_cross", F32, shape)])
    save(g, out, name, conv)


# ---------------------------------------------------------------- decoder

def make_decoder(out, conv, table, name, attention=False, fail=False, short_logits=False, attention_form="4d"):
    """attention_form: "4d" gives maps [1, heads, n, frames]; "3d" drops the row axis ([1, heads, frames],
    single-token runs only); "flat" gives each map as one vector of heads * frames values; "gap" leaves
    out layer 1's map, so that only layer 0's counts."""
    depth, h, hd = CONFIG["depth"], CONFIG["nheads"], CONFIG["head_dim"]
    cache = [depth, 1, h, "s", hd]
    cross = [depth, 1, h, "c", hd]
    nodes = [
        c("table", table),
        c("zero1", i64([0])), c("one1", i64([1])), c("three1", i64([3])), c("four1", i64([4])),
        c("two1", i64([2])),
        c("one_s", np.array(1, dtype=np.int64)),
        c("last_row", np.array(ROWS - 1, dtype=np.int64)),
        c("silence", f32(SILENCE_LEVEL)), c("loud", f32(LOUD_LEVEL)),
        helper.make_node("Shape", ["k_self"], ["ks_shape"]),
        helper.make_node("Slice", ["ks_shape", "three1", "four1"], ["s"]),
        helper.make_node("Shape", ["token"], ["t_shape"]),
        helper.make_node("Slice", ["t_shape", "one1", "two1"], ["n"]),
        helper.make_node("Squeeze", ["s"], ["s_s"]),
        helper.make_node("Squeeze", ["n"], ["n_s"]),
        helper.make_node("Add", ["s_s", "n_s"], ["end_s"]),
        helper.make_node("Range", ["s_s", "end_s", "one_s"], ["pos"]),
        helper.make_node("Min", ["pos", "last_row"], ["row"]),
        # script choice from the mean level in the cross keys
        helper.make_node("ReduceMean", ["out_k_cross"], ["level"], keepdims=0),
        helper.make_node("GreaterOrEqual", ["level", "silence"], ["not_silent"]),
        helper.make_node("GreaterOrEqual", ["level", "loud"], ["is_loud"]),
        helper.make_node("Cast", ["not_silent"], ["a"], to=I64),
        helper.make_node("Cast", ["is_loud"], ["b"], to=I64),
        helper.make_node("Add", ["a", "b"], ["script"]),
        helper.make_node("Gather", ["table", "script"], ["rows"], axis=0),
        helper.make_node("Gather", ["rows", "row"], ["logits_2d"], axis=0),
        helper.make_node("Unsqueeze", ["logits_2d", "zero1"], ["logits_full"]),
        # caches: keys hold the fed tokens, values the positions
        c("cache_pre", i64([1, 1, 1])), c("cache_post", i64([1])),
        c("cache_full_pre", i64([depth, 1, h])), c("cache_full_post", i64([hd])),
        helper.make_node("Concat", ["cache_pre", "n", "cache_post"], ["col_shape"], axis=0),
        helper.make_node("Concat", ["cache_full_pre", "n", "cache_full_post"], ["new_shape"], axis=0),
        helper.make_node("Cast", ["token"], ["token_f"], to=F32),
        helper.make_node("Reshape", ["token_f", "col_shape"], ["token_col"]),
        helper.make_node("Expand", ["token_col", "new_shape"], ["new_k"]),
        helper.make_node("Cast", ["pos"], ["pos_f"], to=F32),
        helper.make_node("Reshape", ["pos_f", "col_shape"], ["pos_col"]),
        helper.make_node("Expand", ["pos_col", "new_shape"], ["new_v"]),
        helper.make_node("Concat", ["k_self", "new_k"], ["out_k_self"], axis=3),
        helper.make_node("Concat", ["v_self", "new_v"], ["out_v_self"], axis=3),
    ]
    logits_src = "logits_full"
    if short_logits:
        nodes += [
            c("axis2", i64([2])), c("vm1", i64([V.size - 1])),
            helper.make_node("Slice", ["logits_full", "zero1", "vm1", "axis2"], ["logits_short"]),
        ]
        logits_src = "logits_short"
    if fail:
        # Reshape a one-element tensor to [1] while every position is below
        # FAIL_POSITION, to [2] (impossible) once one reaches it.
        nodes += [
            c("fail_at", np.array(FAIL_POSITION, dtype=np.int64)),
            c("one_elem", f32([0.0])),
            helper.make_node("ReduceMax", ["pos"], ["max_pos"], keepdims=0),
            helper.make_node("GreaterOrEqual", ["max_pos", "fail_at"], ["too_far"]),
            helper.make_node("Cast", ["too_far"], ["too_far_i"], to=I64),
            helper.make_node("Add", ["too_far_i", "one_s"], ["bad_len"]),
            helper.make_node("Unsqueeze", ["bad_len", "zero1"], ["bad_shape"]),
            helper.make_node("Reshape", ["one_elem", "bad_shape"], ["probe"]),
            helper.make_node("ReduceSum", ["probe"], ["probe_sum"], keepdims=0),
            helper.make_node("Add", [logits_src, "probe_sum"], ["logits_checked"]),
        ]
        logits_src = "logits_checked"
    nodes.append(helper.make_node("Identity", [logits_src], ["logits"]))
    outputs = [
        vi("logits", F32, [1, "n", V.size - 1 if short_logits else V.size]),
        vi("out_k_self", F32, [depth, 1, h, "s2", hd]),
        vi("out_v_self", F32, [depth, 1, h, "s2", hd]),
    ]
    if attention:
        nodes += [
            c("rows_f", f32(float(ROWS))), c("zero_s", np.array(0, dtype=np.int64)),
            helper.make_node("Shape", ["out_k_cross"], ["kc_shape"]),
            helper.make_node("Slice", ["kc_shape", "three1", "four1"], ["frames"]),
            helper.make_node("Squeeze", ["frames"], ["frames_s"]),
            helper.make_node("Cast", ["frames_s"], ["frames_f"], to=F32),
            helper.make_node("Mul", ["pos_f", "frames_f"], ["scaled"]),
            helper.make_node("Div", ["scaled", "rows_f"], ["target_f"]),
            helper.make_node("Floor", ["target_f"], ["target_floor"]),
            helper.make_node("Cast", ["target_floor"], ["target_i"], to=I64),
            helper.make_node("Sub", ["frames_s", "one_s"], ["last_frame"]),
            helper.make_node("Min", ["target_i", "last_frame"], ["target"]),
            helper.make_node("Unsqueeze", ["target", "one1"], ["target_col"]),  # [n, 1]
            helper.make_node("Range", ["zero_s", "frames_s", "one_s"], ["frame_ids"]),  # [c]
            helper.make_node("Equal", ["target_col", "frame_ids"], ["hit"]),  # [n, c]
            helper.make_node("Cast", ["hit"], ["hit_f"], to=F32),
            helper.make_node("Unsqueeze", ["hit_f", "zero1"], ["hit_1"]),
            helper.make_node("Unsqueeze", ["hit_1", "zero1"], ["hit_11"]),  # [1, 1, n, c]
        ]
        if attention_form == "flat":
            nodes.append(c("minus_one", i64([-1])))
        for layer in range(depth):
            if attention_form == "gap" and layer == 1:
                continue
            scale = np.array([1.0 + 0.1 * layer + 0.01 * head for head in range(h)],
                             dtype=np.float32).reshape(1, h, 1, 1)
            name_out = "cross_attentions.%d" % layer
            map_4d = name_out if attention_form in ("4d", "gap") else "att_4d_%d" % layer
            nodes += [
                c("att_scale_%d" % layer, scale),
                helper.make_node("Mul", ["hit_11", "att_scale_%d" % layer], [map_4d]),
            ]
            if attention_form == "3d":
                nodes.append(helper.make_node("Squeeze", [map_4d, "two1"], [name_out]))
                outputs.append(vi(name_out, F32, [1, h, "c"]))
            elif attention_form == "flat":
                nodes.append(helper.make_node("Reshape", [map_4d, "minus_one"], [name_out]))
                outputs.append(vi(name_out, F32, ["hc"]))
            else:
                outputs.append(vi(name_out, F32, [1, h, "n", "c"]))
    inputs = [
        vi("token", I64, [1, "n"]),
        vi("k_self", F32, cache), vi("v_self", F32, cache),
        vi("out_k_cross", F32, cross), vi("out_v_cross", F32, cross),
    ]
    save(helper.make_graph(nodes, name, inputs, outputs), out, name, conv)


# ---------------------------------------------------------------- folders

MODEL_FILES = ["encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "decoder_kv_with_attention.ort",
               "streaming_config.json", "tokenizer.bin"]


def write_config(path):
    with open(path, "w") as f:
        json.dump(CONFIG, f, indent=2)
        f.write("\n")


def main():
    out, conv = ortkit.args()
    table, expected = script_table()

    write_config(os.path.join(out, "streaming_config.json"))
    vocab.write_tokenizer_bin(os.path.join(out, "tokenizer.bin"), V.tokens)
    make_frontend(out, conv)
    make_encoder(out, conv)
    make_adapter(out, conv)
    make_cross_kv(out, conv)
    make_decoder(out, conv, table, "decoder_kv")
    make_decoder(out, conv, table, "decoder_kv_with_attention", attention=True)

    variants = os.path.join(out, "variants")
    os.makedirs(variants, exist_ok=True)
    make_encoder(variants, conv, "encoder_misaligned", drop_last=True)
    make_cross_kv(variants, conv, "cross_kv_4d", four_d=True)
    make_int64_weights(variants, conv)
    make_short_carry_frontend(variants, conv)
    make_adapter(variants, conv, "adapter_narrow", narrow=True)
    make_decoder(variants, conv, table, "decoder_kv_fail", fail=True)
    make_decoder(variants, conv, table, "decoder_kv_short_logits", short_logits=True)
    for form in ["3d", "flat", "gap"]:
        make_decoder(variants, conv, table, "decoder_kv_attention_" + form, attention=True, attention_form=form)

    single = os.path.join(out, "single")
    os.makedirs(single, exist_ok=True)
    for name in MODEL_FILES + ["frontend.ort"]:
        shutil.copyfile(os.path.join(out, name), os.path.join(single, name))

    names = ["silence", "speech", "loud"]
    exp = {
        "hop": HOP,
        "silence_level": SILENCE_LEVEL,
        "loud_level": LOUD_LEVEL,
        "fail_position": FAIL_POSITION,
        "rows": ROWS,
        "config": CONFIG,
        "scripts": {names[s]: {"ids": ids, "text": V.decode(ids)} for s, ids in enumerate(expected)},
        "tokens": {t: V.id_of(t) for t in ["\u2581So", "\u2581My", "\u2581Fellow", "\u2581americans",
                                           "\u2581world", "\u2581World", "\u2581fellow", "\u2581Americans"]},
        "runner_ups": {
            "speech": [[p, V.id_of(r), gap] for p, (_, rs) in enumerate(SPEECH) for r, gap in rs],
        },
    }
    with open(os.path.join(out, "expectations.json"), "w", encoding="utf-8") as f:
        json.dump(exp, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
