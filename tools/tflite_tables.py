#!/usr/bin/env python3
"""Turns one MediaPipe .tflite model into the constant network tables of the engine.

Usage: tflite_tables.py --net {square,landscape,face,pose-detector,pose-lite,pose-full}
                        --model FILE --out FILE.cpp
       tflite_tables.py --dump --model FILE          (operator listing, for inspection)

The generated source defines the tensor table, the layer table, the binary16 weight array
and the nn::NetDesc record of the network. The model's sha256 and the structure the engine
and its callers rely on (counts, numbering, weight packing, the architecture's shapes) are
checked; any mismatch stops the build with a message naming it. Standard library only.
"""
import argparse
import hashlib
import struct
import sys


class ConversionError(Exception):
    pass


def fail(msg):
    raise ConversionError(msg)


# ---------------------------------------------------------------------------
# Minimal FlatBuffer access: just what reading a TFLite model needs.

class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vt = pos - struct.unpack_from('<i', buf, pos)[0]
        self.vt = vt
        self.vtsize = struct.unpack_from('<H', buf, vt)[0]

    def _off(self, field):
        o = 4 + 2 * field
        if o >= self.vtsize:
            return 0
        return struct.unpack_from('<H', self.buf, self.vt + o)[0]

    def has(self, field):
        return self._off(field) != 0

    def scalar(self, field, fmt, default=0):
        o = self._off(field)
        return default if o == 0 else struct.unpack_from('<' + fmt, self.buf, self.pos + o)[0]

    def _target(self, field):
        o = self._off(field)
        if o == 0:
            return None
        p = self.pos + o
        return p + struct.unpack_from('<I', self.buf, p)[0]

    def table(self, field):
        t = self._target(field)
        return None if t is None else Table(self.buf, t)

    def vector(self, field, fmt):
        t = self._target(field)
        if t is None:
            return []
        n = struct.unpack_from('<I', self.buf, t)[0]
        return list(struct.unpack_from('<%d%s' % (n, fmt), self.buf, t + 4))

    def bytes(self, field):
        t = self._target(field)
        if t is None:
            return b''
        n = struct.unpack_from('<I', self.buf, t)[0]
        return bytes(self.buf[t + 4:t + 4 + n])

    def string(self, field):
        b = self.bytes(field)
        return b.decode('utf-8') if b else ''

    def tables(self, field):
        t = self._target(field)
        if t is None:
            return []
        n = struct.unpack_from('<I', self.buf, t)[0]
        out = []
        for i in range(n):
            p = t + 4 + 4 * i
            out.append(Table(self.buf, p + struct.unpack_from('<I', self.buf, p)[0]))
        return out


# TFLite schema: field numbers of the tables read here.
MODEL_OPCODES, MODEL_SUBGRAPHS, MODEL_BUFFERS = 1, 2, 4
OPCODE_DEPRECATED_BUILTIN, OPCODE_CUSTOM, OPCODE_BUILTIN = 0, 1, 3
SG_TENSORS, SG_INPUTS, SG_OUTPUTS, SG_OPERATORS = 0, 1, 2, 3
TENSOR_SHAPE, TENSOR_TYPE, TENSOR_BUFFER = 0, 1, 2
OP_OPCODE, OP_INPUTS, OP_OUTPUTS, OP_OPTIONS_TYPE, OP_OPTIONS, OP_CUSTOM_OPTIONS = 0, 1, 2, 3, 4, 5
BUFFER_DATA = 0

TYPE_FLOAT32, TYPE_FLOAT16, TYPE_INT32 = 0, 1, 2

BUILTIN_NAMES = {
    0: 'ADD', 1: 'AVERAGE_POOL_2D', 2: 'CONCATENATION', 3: 'CONV_2D', 4: 'DEPTHWISE_CONV_2D',
    5: 'DEPTH_TO_SPACE', 6: 'DEQUANTIZE', 124: 'DENSIFY', 14: 'LOGISTIC', 17: 'MAX_POOL_2D', 18: 'MUL', 19: 'RELU', 21: 'RELU6',
    22: 'RESHAPE', 23: 'RESIZE_BILINEAR', 32: 'CUSTOM', 34: 'PAD', 40: 'MEAN', 117: 'HARD_SWISH',
}
TRANSPOSE_CONV_CUSTOM = 'Convolution2DTransposeBias'

# Option tables (union members) and their fields.
CONV_PADDING, CONV_STRIDE_W, CONV_STRIDE_H, CONV_ACT, CONV_DIL_W, CONV_DIL_H = 0, 1, 2, 3, 4, 5
DW_PADDING, DW_STRIDE_W, DW_STRIDE_H, DW_MULT, DW_ACT, DW_DIL_W, DW_DIL_H = 0, 1, 2, 3, 4, 5, 6
POOL_PADDING, POOL_STRIDE_W, POOL_STRIDE_H, POOL_FILTER_W, POOL_FILTER_H, POOL_ACT = 0, 1, 2, 3, 4, 5
ADDMUL_ACT = 0
CONCAT_AXIS, CONCAT_ACT = 0, 1
RESIZE_ALIGN_CORNERS, RESIZE_HALF_PIXEL = 2, 3
REDUCER_KEEP_DIMS = 0
D2S_BLOCK = 0

# nn::LayerKind
K_CONV, K_DW, K_HSWISH, K_RELU, K_RELU6, K_SIGMOID = 1, 2, 3, 4, 5, 6
K_ADD, K_MUL, K_MEAN, K_AVGPOOL, K_MAXPOOL, K_RESIZE, K_PAD, K_RESHAPE, K_CONCAT, K_TCONV, K_D2S = range(7, 18)
KIND_NAMES = {1: 'Conv2D', 2: 'DepthwiseConv2D', 3: 'HardSwish', 4: 'Relu', 5: 'Relu6', 6: 'Sigmoid',
              7: 'Add', 8: 'Mul', 9: 'Mean', 10: 'AveragePool2D', 11: 'MaxPool2D', 12: 'Resize',
              13: 'Pad', 14: 'Reshape', 15: 'Concat', 16: 'TransposeConv2D', 17: 'DepthToSpace'}
ELEMENTWISE = {117: K_HSWISH, 19: K_RELU, 21: K_RELU6, 14: K_SIGMOID}

FIELDS = ('kind', 'input', 'input2', 'output', 'strideW', 'strideH', 'padMode', 'act',
          'weightOffset', 'biasOffset', 'kernelH', 'kernelW')


class Model:
    def __init__(self, data):
        self.buf = memoryview(data)
        if len(data) < 8 or data[4:8] != b'TFL3':
            fail('not a TFLite flatbuffer (file identifier TFL3 missing)')
        root = Table(self.buf, struct.unpack_from('<I', self.buf, 0)[0])
        self.opcodes = []
        for oc in root.tables(MODEL_OPCODES):
            code = max(oc.scalar(OPCODE_DEPRECATED_BUILTIN, 'b'), oc.scalar(OPCODE_BUILTIN, 'i'))
            self.opcodes.append((code, oc.string(OPCODE_CUSTOM)))
        self.buffers = [b.bytes(BUFFER_DATA) for b in root.tables(MODEL_BUFFERS)]
        sgs = root.tables(MODEL_SUBGRAPHS)
        if len(sgs) != 1:
            fail('expected one subgraph, found %d' % len(sgs))
        sg = sgs[0]
        self.tensor_tables = sg.tables(SG_TENSORS)
        self.tensors = [(t.vector(TENSOR_SHAPE, 'i'), t.scalar(TENSOR_TYPE, 'b'), t.scalar(TENSOR_BUFFER, 'I'))
                        for t in self.tensor_tables]
        self.inputs = sg.vector(SG_INPUTS, 'i')
        self.outputs = sg.vector(SG_OUTPUTS, 'i')
        self.ops = []
        for op in sg.tables(SG_OPERATORS):
            code, custom = self.opcodes[op.scalar(OP_OPCODE, 'I')]
            self.ops.append({'code': code, 'custom': custom,
                             'inputs': op.vector(OP_INPUTS, 'i'), 'outputs': op.vector(OP_OUTPUTS, 'i'),
                             'options_type': op.scalar(OP_OPTIONS_TYPE, 'B'),
                             'options': op.table(OP_OPTIONS),
                             'custom_options': op.bytes(OP_CUSTOM_OPTIONS)})

    def name(self, op):
        return op['custom'] or BUILTIN_NAMES.get(op['code'], 'builtin %d' % op['code'])

    def const_data(self, t):
        return self.buffers[self.tensors[t][2]] if self.tensors[t][2] < len(self.buffers) else b''

    def const_ints(self, t):
        shape, ttype, _ = self.tensors[t]
        if ttype != TYPE_INT32:
            fail('tensor %d: expected a constant int32 tensor' % t)
        d = self.const_data(t)
        return list(struct.unpack('<%di' % (len(d) // 4), d))


def numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


# SparsityParameters and DimensionMetadata (schema fields), SparseIndexVector union members.
TENSOR_SPARSITY = 6
SP_TRAVERSAL, SP_BLOCK_MAP, SP_DIM_METADATA = 0, 1, 2
DM_FORMAT, DM_DENSE_SIZE, DM_SEGMENTS_TYPE, DM_SEGMENTS, DM_INDICES_TYPE, DM_INDICES = 0, 1, 2, 3, 4, 5
DIM_DENSE, DIM_SPARSE_CSR = 0, 1
INDEX_VECTOR_FMT = {1: 'i', 2: 'H', 3: 'B'}  # Int32Vector, Uint16Vector, Uint8Vector


def densify(model, t):
    """The dense halves of a sparse FLOAT16 constant (CSR dimensions, no blocks): the zeros it
    leaves out are written back, so the tables hold an ordinary dense kernel."""
    shape, ttype, _ = model.tensors[t]
    sp = model.tensor_tables[t].table(TENSOR_SPARSITY)
    if ttype != TYPE_FLOAT16 or sp is None:
        fail('DENSIFY of tensor %d: not a sparse FLOAT16 constant' % t)
    if sp.vector(SP_TRAVERSAL, 'i') != list(range(len(shape))) or sp.vector(SP_BLOCK_MAP, 'i'):
        fail('DENSIFY of tensor %d: only CSR in storage order without blocks is read' % t)
    dims = sp.tables(SP_DIM_METADATA)
    if len(dims) != len(shape):
        fail('DENSIFY of tensor %d: %d dimension records for rank %d' % (t, len(dims), len(shape)))
    values = model.const_data(t)
    values = list(struct.unpack('<%dH' % (len(values) // 2), values))
    # Walk the dimensions outermost first: `pos` lists, per element of the prefix seen so far,
    # its dense offset and its position in the storage (a segment number or a value index).
    pos = [(0, 0)]
    for d, (dm, size) in enumerate(zip(dims, shape)):
        nxt = []
        if dm.scalar(DM_FORMAT, 'b') == DIM_DENSE:
            if dm.scalar(DM_DENSE_SIZE, 'i') != size:
                fail('DENSIFY of tensor %d: dense size %d of dimension %d, shape %s'
                     % (t, dm.scalar(DM_DENSE_SIZE, 'i'), d, shape))
            for off, at in pos:
                nxt.extend((off * size + k, at * size + k) for k in range(size))
        else:
            fs, fi = (INDEX_VECTOR_FMT.get(dm.scalar(f, 'B')) for f in (DM_SEGMENTS_TYPE, DM_INDICES_TYPE))
            if not fs or not fi:
                fail('DENSIFY of tensor %d: index vector types of dimension %d' % (t, d))
            seg = dm.table(DM_SEGMENTS).vector(0, fs)
            idx = dm.table(DM_INDICES).vector(0, fi)
            for off, at in pos:
                if at + 1 >= len(seg) or not 0 <= seg[at] <= seg[at + 1] <= len(idx):
                    fail('DENSIFY of tensor %d: segment %d out of range' % (t, at))
                for j in range(seg[at], seg[at + 1]):
                    if not 0 <= idx[j] < size:
                        fail('DENSIFY of tensor %d: index %d outside dimension %d' % (t, idx[j], d))
                    nxt.append((off * size + idx[j], j))
        pos = nxt
    if len(pos) != len(values):
        fail('DENSIFY of tensor %d: %d stored values, the indices address %d' % (t, len(values), len(pos)))
    dense = [0] * numel(shape)
    for off, at in pos:
        if dense[off]:
            fail('DENSIFY of tensor %d: element %d stored twice' % (t, off))
        dense[off] = values[at]
    return dense


def table_shape(shape, what):
    """NHWC of a tensor of rank 1 to 4: the batch first, the remaining axes last, rows and
    columns filled with 1 (rank 3 [n, k, c] is 1 row of k columns, rank 2 [n, c] one pixel)."""
    if not 1 <= len(shape) <= 4:
        fail('%s: rank %d shape %s' % (what, len(shape), shape))
    if len(shape) == 1:
        return (1, 1, 1, shape[0])
    return (shape[0],) + (1,) * (4 - len(shape)) + tuple(shape[1:])


# TFLite's fused activations -> nn::Activation
TFLITE_ACT = {0: 0, 1: 1, 3: 2}  # NONE, RELU, RELU6


def act_code(a, i):
    if a not in TFLITE_ACT:
        fail('layer %d: fused activation %d (only RELU and RELU6 are run)' % (i, a))
    return TFLITE_ACT[a]


# ---------------------------------------------------------------------------
# Conversion

def weight_sources(model):
    """FLOAT16 halves that stand for the float32 outputs of DEQUANTIZE operators (directly from
    a constant, or from a DENSIFY of a sparse constant), by the dequantized tensor."""
    dense = {}
    for op in model.ops:
        if op['code'] == 124:  # DENSIFY
            dense[op['outputs'][0]] = densify(model, op['inputs'][0])
    halves_of = {}
    for op in model.ops:
        if op['code'] != 6:
            continue
        src, dst = op['inputs'][0], op['outputs'][0]
        shape, ttype, _ = model.tensors[src]
        if ttype != TYPE_FLOAT16:
            fail('DEQUANTIZE of tensor %d: input is not FLOAT16' % src)
        if src in dense:
            h = dense[src]
        else:
            data = model.const_data(src)
            if len(data) != 2 * numel(shape):
                fail('DEQUANTIZE of tensor %d: %d bytes of data for shape %s' % (src, len(data), shape))
            h = list(struct.unpack('<%dH' % numel(shape), data))
        halves_of[dst] = (shape, h)
    return halves_of


def live_ops(model, keep):
    """The computing operators that the kept graph outputs depend on, in file order."""
    writer = {}
    for k, op in enumerate(model.ops):
        for t in op['outputs']:
            writer[t] = k
    need, todo = set(), [model.outputs[k] for k in keep]
    while todo:
        t = todo.pop()
        k = writer.get(t)
        if k is None or k in need:
            continue
        need.add(k)
        todo.extend(x for x in model.ops[k]['inputs'] if x >= 0)
    return [op for k, op in enumerate(model.ops) if k in need and op['code'] not in (6, 124)]


def conv_fields(L, op, i):
    opt, code = op['options'], op['code']
    if code == 3:
        pad, act = opt.scalar(CONV_PADDING, 'b'), opt.scalar(CONV_ACT, 'b')
        sw, sh = opt.scalar(CONV_STRIDE_W, 'i'), opt.scalar(CONV_STRIDE_H, 'i')
        dil = (opt.scalar(CONV_DIL_W, 'i', 1), opt.scalar(CONV_DIL_H, 'i', 1))
    else:
        pad, act = opt.scalar(DW_PADDING, 'b'), opt.scalar(DW_ACT, 'b')
        sw, sh = opt.scalar(DW_STRIDE_W, 'i'), opt.scalar(DW_STRIDE_H, 'i')
        dil = (opt.scalar(DW_DIL_W, 'i', 1), opt.scalar(DW_DIL_H, 'i', 1))
        if opt.scalar(DW_MULT, 'i', 1) != 1:
            fail('layer %d: depth multiplier %d' % (i, opt.scalar(DW_MULT, 'i', 1)))
    if dil != (1, 1):
        fail('layer %d: dilation %s' % (i, dil))
    L['kind'] = K_CONV if code == 3 else K_DW
    L['strideW'], L['strideH'] = sw, sh
    L['padMode'] = 0 if pad == 0 else 1
    L['act'] = act_code(act, i)


def pool_fields(L, op, i):
    opt = op['options']
    L['padMode'] = 0 if opt.scalar(POOL_PADDING, 'b') == 0 else 1
    L['strideW'], L['strideH'] = opt.scalar(POOL_STRIDE_W, 'i'), opt.scalar(POOL_STRIDE_H, 'i')
    L['kernelW'], L['kernelH'] = opt.scalar(POOL_FILTER_W, 'i'), opt.scalar(POOL_FILTER_H, 'i')
    L['act'] = act_code(opt.scalar(POOL_ACT, 'b'), i)


def simple_fields(model, L, op, i):
    """Fields of the weightless kinds; False for an operator the engine does not have."""
    code, opt, ins = op['code'], op['options'], op['inputs']
    if code in ELEMENTWISE:
        L['kind'] = ELEMENTWISE[code]
    elif code in (0, 18):  # ADD, MUL
        L['kind'] = K_ADD if code == 0 else K_MUL
        L['act'] = act_code(opt.scalar(ADDMUL_ACT, 'b') if opt else 0, i)
    elif code == 1:  # AVERAGE_POOL_2D: only as a global mean
        ishape = model.tensors[ins[0]][0]
        fw, fh = opt.scalar(POOL_FILTER_W, 'i'), opt.scalar(POOL_FILTER_H, 'i')
        if opt.scalar(POOL_PADDING, 'b') != 1 or (fh, fw) != (ishape[1], ishape[2]):
            fail('layer %d: AVERAGE_POOL_2D is not a VALID pool over the whole input' % i)
        if act_code(opt.scalar(POOL_ACT, 'b'), i):
            fail('layer %d: global mean with a fused activation' % i)
        L['kind'] = K_MEAN
        L['strideW'], L['strideH'] = opt.scalar(POOL_STRIDE_W, 'i'), opt.scalar(POOL_STRIDE_H, 'i')
        L['kernelH'], L['kernelW'] = fh, fw
        L['padMode'] = 1
    elif code == 40:  # MEAN
        if sorted(model.const_ints(ins[1])) != [1, 2]:
            fail('layer %d: MEAN over axes %s, expected 1 and 2' % (i, model.const_ints(ins[1])))
        if not opt or not opt.scalar(REDUCER_KEEP_DIMS, 'B'):
            fail('layer %d: MEAN does not keep dimensions' % i)
        L['kind'] = K_MEAN
    elif code == 17:  # MAX_POOL_2D
        L['kind'] = K_MAXPOOL
        pool_fields(L, op, i)
    elif code == 23:  # RESIZE_BILINEAR
        L['kind'] = K_RESIZE
        L['strideW'] = 1 if opt and opt.scalar(RESIZE_ALIGN_CORNERS, 'B') else 0
        L['strideH'] = 1 if opt and opt.scalar(RESIZE_HALF_PIXEL, 'B') else 0
    elif code == 34:  # PAD
        p = model.const_ints(ins[1])
        if len(p) != 8 or p[0] or p[1] or min(p) < 0:
            fail('layer %d: PAD paddings %s' % (i, p))
        L['kind'] = K_PAD
        L['strideW'], L['strideH'] = p[2], p[3]   # rows on top, at the bottom
        L['padMode'], L['act'] = p[4], p[5]       # columns on the left, on the right
        L['weightOffset'], L['biasOffset'] = p[6], p[7]  # channels in front, behind
    elif code == 22:  # RESHAPE
        L['kind'] = K_RESHAPE
    elif code == 5:  # DEPTH_TO_SPACE
        b = opt.scalar(D2S_BLOCK, 'i')
        if b < 1:
            fail('layer %d: DEPTH_TO_SPACE block size %d' % (i, b))
        L['kind'] = K_D2S
        L['strideW'] = L['strideH'] = b
    else:
        return False
    return True


def concat_axis(model, op, i):
    """The file's axis and the table's: 3 along channels, 1 for whole sequences (when everything
    before the axis is a single element)."""
    shape = model.tensors[op['outputs'][0]][0]
    axis = op['options'].scalar(CONCAT_AXIS, 'i')
    if axis < 0:
        axis += len(shape)
    if act_code(op['options'].scalar(CONCAT_ACT, 'b'), i):
        fail('layer %d: CONCATENATION with a fused activation' % i)
    if axis == len(shape) - 1:
        return axis, 3
    if numel(shape[:axis]) != 1:
        fail('layer %d: CONCATENATION on axis %d of %s is neither channels nor whole sequences' % (i, axis, shape))
    return axis, 1


class TableBuilder:
    """The engine's tables as they grow, layer by layer, from the file's operators."""

    def __init__(self, model):
        self.model = model
        self.halves_of = weight_sources(model)
        if len(model.inputs) != 1:
            fail('expected one graph input, found %d' % len(model.inputs))
        self.number = {model.inputs[0]: 0}  # TFLite tensor index -> table number
        self.tensors = [table_shape(model.tensors[model.inputs[0]][0], 'graph input')]
        self.layers = []
        self.weights = []

    def table_input(self, t, i):
        if t not in self.number:
            fail('layer %d: input tensor %d is neither the graph input nor an earlier layer\'s output' % (i, t))
        return self.number[t]

    def take(self, t, i, what):
        # Each layer gets its own copy of a constant the file shares between layers.
        if t not in self.halves_of:
            fail('layer %d: %s (tensor %d) is not a dequantized FLOAT16 constant' % (i, what, t))
        shape, h = self.halves_of[t]
        off = len(self.weights)
        self.weights.extend(h)
        return shape, off

    def new_layer(self, inputs, shape):
        L = dict.fromkeys(FIELDS, 0)
        i = len(self.layers)
        L['input'] = self.table_input(inputs[0], i)
        L['input2'] = self.table_input(inputs[1], i) if len(inputs) > 1 else -1
        L['output'] = i + 1
        self.layers.append(L)
        self.tensors.append(table_shape(shape, 'layer %d output' % i))
        return L

    def add_concat(self, op):
        """A CONCATENATION as a chain of two-input concatenations, each writing a tensor."""
        i, ins, model = len(self.layers), op['inputs'], self.model
        ax, axis = concat_axis(model, op, i)
        if len(ins) < 2:
            fail('layer %d: CONCATENATION of %d inputs' % (i, len(ins)))
        acc, acc_shape = ins[0], list(model.tensors[ins[0]][0])
        for k, t in enumerate(ins[1:]):
            other = model.tensors[t][0]
            if len(other) != len(acc_shape) or any(a != b for d, (a, b) in enumerate(zip(acc_shape, other)) if d != ax):
                fail('layer %d: CONCATENATION of shapes %s and %s on axis %d' % (i, acc_shape, other, ax))
            acc_shape[ax] += other[ax]
            L = self.new_layer([acc, t], acc_shape)
            L['kind'], L['strideW'] = K_CONCAT, axis
            acc = ('concat', i, k)
            self.number[acc] = L['output']
        shape = model.tensors[op['outputs'][0]][0]
        if table_shape(acc_shape, 'concatenation') != self.tensors[-1] or numel(acc_shape) != numel(shape):
            fail('layer %d: CONCATENATION output %s, the inputs make %s' % (i, shape, acc_shape))
        self.number[op['outputs'][0]] = self.layers[-1]['output']

    def add_weights(self, L, ins, i):
        wshape, L['weightOffset'] = self.take(ins[1], i, 'kernel')
        L['kernelH'], L['kernelW'] = wshape[1], wshape[2]
        if len(ins) > 2 and ins[2] >= 0:
            _, L['biasOffset'] = self.take(ins[2], i, 'bias')
        else:
            L['biasOffset'] = -1
        L['_wshape'] = wshape

    def add(self, op):
        i, name, code = len(self.layers), self.model.name(op), op['code']
        if len(op['outputs']) != 1:
            fail('layer %d (%s): %d outputs' % (i, name, len(op['outputs'])))
        if code == 2:
            return self.add_concat(op)
        ins, out = op['inputs'], op['outputs'][0]
        L = self.new_layer(ins[:2] if code in (0, 18) else ins[:1], self.model.tensors[out][0])
        if code in (3, 4):  # CONV_2D, DEPTHWISE_CONV_2D
            conv_fields(L, op, i)
        elif code == 32 and op['custom'] == TRANSPOSE_CONV_CUSTOM:
            co = op['custom_options']
            if len(co) != 12:
                fail('layer %d: %s options are %d bytes, expected 12' % (i, name, len(co)))
            padding, sw, sh = struct.unpack('<3i', co)
            if padding not in (1, 2):
                fail('layer %d: transposed convolution padding code %d' % (i, padding))
            L['kind'] = K_TCONV
            L['strideW'], L['strideH'] = sw, sh
        elif not simple_fields(self.model, L, op, i):
            fail('layer %d: unsupported operator %s' % (i, name))
        if L['kind'] in (K_CONV, K_DW, K_TCONV):
            self.add_weights(L, ins, i)
        self.number[out] = i + 1


def convert(model, keep=None):
    """Returns (tensors, layers, weights, outputs) of the engine's tables. `keep` lists the graph
    outputs to keep (positions in the graph's output list, all when None); operators that only
    the others need are left out."""
    keep = list(range(len(model.outputs))) if keep is None else keep
    b = TableBuilder(model)
    for op in live_ops(model, keep):
        b.add(op)
    outputs = []
    for k in keep:
        o = model.outputs[k]
        if o not in b.number:
            fail('graph output tensor %d is not written by any layer' % o)
        outputs.append(b.number[o])
    return b.tensors, b.layers, b.weights, outputs


# ---------------------------------------------------------------------------
# The architectures the tables must have (shapes, kinds, connections, kernels).

class Arch:
    def __init__(self, input_shape):
        self.shapes = [input_shape]
        self.layers = []  # (kind, inputs, kernel, stride)

    def op(self, kind, inputs, shape, kernel=None, stride=None):
        self.layers.append((kind, tuple(inputs), kernel, stride))
        self.shapes.append(tuple(shape))
        return len(self.shapes) - 1

    def c(self, t):
        return self.shapes[t][3]

    def conv(self, x, k, s, cout, kind=K_CONV):
        n, h, w, _ = self.shapes[x]
        return self.op(kind, [x], (n, -(-h // s), -(-w // s), cout), (k, k), (s, s))

    def unary(self, kind, x):
        return self.op(kind, [x], self.shapes[x])

    def binary(self, kind, a, b):
        big = a if numel(self.shapes[a]) >= numel(self.shapes[b]) else b
        return self.op(kind, [a, b], self.shapes[big])

    def mean(self, x):
        return self.op(K_MEAN, [x], (1, 1, 1, self.c(x)))

    def se(self, x, s, gate_act=K_SIGMOID):
        g = self.mean(x)
        g = self.unary(K_RELU, self.conv(g, 1, 1, s))
        g = self.unary(gate_act, self.conv(g, 1, 1, self.c(x)))
        return self.binary(K_MUL, x, g)


def seg_arch(rows):
    a = Arch((1, rows, 256, 3))
    x = a.unary(K_HSWISH, a.conv(0, 3, 2, 16))
    s2 = x
    # block 1
    x = a.unary(K_RELU, a.conv(x, 1, 1, 16))
    x = a.unary(K_RELU, a.conv(x, 3, 2, 16, K_DW))
    x = a.conv(a.se(x, 8), 1, 1, 16)
    s13 = x
    # block 2, 3
    x = a.unary(K_RELU, a.conv(x, 1, 1, 72))
    x = a.unary(K_RELU, a.conv(x, 3, 2, 72, K_DW))
    x = a.conv(x, 1, 1, 24)
    y = a.unary(K_RELU, a.conv(x, 1, 1, 88))
    y = a.unary(K_RELU, a.conv(y, 3, 1, 88, K_DW))
    x = a.binary(K_ADD, a.conv(y, 1, 1, 24), x)
    s24 = x
    # block 4
    x = a.unary(K_HSWISH, a.conv(x, 1, 1, 96))
    x = a.unary(K_HSWISH, a.conv(x, 5, 2, 96, K_DW))
    x = a.conv(a.se(x, 24), 1, 1, 32)
    # blocks 5 to 8
    for mid, sq in ((128, 32), (128, 32), (96, 24), (96, 24)):
        y = a.unary(K_HSWISH, a.conv(x, 1, 1, mid))
        y = a.unary(K_HSWISH, a.conv(y, 5, 1, mid, K_DW))
        x = a.binary(K_ADD, a.conv(a.se(y, sq), 1, 1, 32), x)
    # global gate, in the files' order: the feature branch's convolution comes before the gate's
    g = a.mean(x)
    f = a.conv(x, 1, 1, 128)
    g = a.conv(g, 1, 1, 128)
    f = a.unary(K_RELU, f)
    g = a.unary(K_SIGMOID, g)
    x = a.binary(K_MUL, f, g)
    for skip, c in ((s24, 24), (s13, 16), (s2, 16)):
        n, h, w, _ = a.shapes[x]
        x = a.op(K_RESIZE, [x], (n, 2 * h, 2 * w, a.c(x)))
        u = a.conv(x, 1, 1, c)
        t = a.binary(K_ADD, skip, u)
        g = a.mean(t)
        g = a.unary(K_RELU, a.conv(g, 1, 1, c))
        g = a.unary(K_SIGMOID, a.conv(g, 1, 1, c))
        x = a.binary(K_ADD, a.binary(K_MUL, skip, g), u)
        y = a.unary(K_RELU, a.conv(x, 1, 1, c))
        z = a.unary(K_RELU, a.conv(y, 3, 1, c, K_DW))
        x = a.binary(K_ADD, y, z)
    n, h, w, _ = a.shapes[x]
    x = a.op(K_TCONV, [x], (n, 2 * h, 2 * w, 1), (2, 2), (2, 2))
    a.unary(K_SIGMOID, x)
    return a


def face_arch():
    a = Arch((1, 128, 128, 3))
    x = a.unary(K_RELU, a.conv(0, 5, 2, 24))
    blocks = [(24, 1), (28, 1), (32, 2), (36, 1), (42, 1), (48, 2), (56, 1), (64, 1), (72, 1),
              (80, 1), (88, 1), (96, 2), (96, 1), (96, 1), (96, 1), (96, 1)]
    t58 = None
    for cout, s in blocks:
        cin = a.c(x)
        d = a.conv(x, 3, s, cin, K_DW)
        sc = x
        if s == 2:
            n, h, w, c = a.shapes[x]
            sc = a.op(K_MAXPOOL, [x], (n, h // 2, w // 2, c), (2, 2), (2, 2))
        y = a.conv(d, 1, 1, cout)
        if cout > cin:
            n, h, w, _ = a.shapes[sc]
            sc = a.op(K_PAD, [sc], (n, h, w, cout))
        x = a.unary(K_RELU, a.binary(K_ADD, sc, y))
        if cout == 88:
            t58 = x
    t80 = x
    heads = [a.conv(t58, 1, 1, 2), a.conv(t80, 1, 1, 6), a.conv(t58, 1, 1, 32), a.conv(t80, 1, 1, 96)]
    flat = []
    for h, c in zip(heads, (1, 1, 16, 16)):
        flat.append(a.op(K_RESHAPE, [h], (1, 1, numel(a.shapes[h]) // c, c)))
    a.op(K_CONCAT, [flat[0], flat[1]], (1, 1, 896, 1))
    a.op(K_CONCAT, [flat[2], flat[3]], (1, 1, 896, 16))
    return a


# Tensors, layers and weight halves of the pose networks, and their kept outputs' tensors.
COUNTS_DETECTOR, OUT_DETECTOR = (112, 111, 2965314), (111, 106)
COUNTS_LITE, OUT_LITE = (127, 126, 1271829), (123, 126, 96)
COUNTS_FULL, OUT_FULL = (138, 137, 3032677), (134, 137, 95)

NETS = {
    'square': dict(file='selfie_segmentation.tflite', symbol='kSegNetSquare', prefix='SegSquare',
                   sha256='8d13b7fae74af625c641226813616a2117bd6bca19eb3b75574621fc08557f27',
                   counts=(137, 136, 106401), outputs=[('segmentation', 136, (1, 256, 256, 1))],
                   arch=lambda: seg_arch(256)),
    'landscape': dict(file='selfie_segmentation_landscape.tflite', symbol='kSegNetLandscape', prefix='SegLandscape',
                      sha256='4aafe6223bb8dac6fac8ca8ed56852870a33051ef3f6238822d282a109962894',
                      counts=(137, 136, 106401), outputs=[('segmentation', 136, (1, 144, 256, 1))],
                      arch=lambda: seg_arch(144)),
    'face': dict(file='face_detection_short_range.tflite', symbol='kFaceNet', prefix='Face',
                 sha256='3bc182eb9f33925d9e58b5c8d59308a760f4adea8f282370e428c51212c26633',
                 counts=(91, 90, 101390),
                 outputs=[('regressors', 90, (1, 1, 896, 16)), ('scores', 89, (1, 1, 896, 1))], arch=face_arch),
    # The pose networks are checked by their counts, their kept outputs and the shapes every
    # layer kind implies (check_shapes); their outputs are compared with the runtime's in tests.
    # `keep`: the graph outputs kept, by position (the landmark graphs' heatmap and world
    # landmarks are left out, with every operator that only they need).
    'pose-detector': dict(file='pose_detection.tflite', symbol='kPoseDetector', prefix='PoseDetector',
                          sha256='a63c614bef30d35947f13be361820b1e4e3bec9cfeebf4d11216a18373108e85',
                          counts=COUNTS_DETECTOR, input=(1, 224, 224, 3), keep=[0, 1],
                          outputs=[('regressors', OUT_DETECTOR[0], (1, 1, 2254, 12)),
                                   ('scores', OUT_DETECTOR[1], (1, 1, 2254, 1))]),
    'pose-lite': dict(file='pose_landmark_lite.tflite', symbol='kPoseLite', prefix='PoseLite',
                      sha256='f17bfbecadb61c3be1baa8b8d851cc6619c870a87167b32848ad20db306b9d61',
                      counts=COUNTS_LITE, input=(1, 256, 256, 3), keep=[0, 1, 2],
                      outputs=[('landmarks', OUT_LITE[0], (1, 1, 1, 195)), ('presence', OUT_LITE[1], (1, 1, 1, 1)),
                               ('segmentation', OUT_LITE[2], (1, 256, 256, 1))]),
    'pose-full': dict(file='pose_landmark_full.tflite', symbol='kPoseFull', prefix='PoseFull',
                      sha256='e9a5c5cb17f736fafd4c2ec1da3b3d331d6edbe8a0d32395855aeb2cdfd64b9f',
                      counts=COUNTS_FULL, input=(1, 256, 256, 3), keep=[0, 1, 2],
                      outputs=[('landmarks', OUT_FULL[0], (1, 1, 1, 195)), ('presence', OUT_FULL[1], (1, 1, 1, 1)),
                               ('segmentation', OUT_FULL[2], (1, 256, 256, 1))]),
}


def out_size(padMode, i, k, s):
    """TFLite's output size of a window: SAME ceil(i / s), VALID ceil((i − k + 1) / s)."""
    return -(-i // s) if padMode == 0 else -(-(i - k + 1) // s)


def layer_shape_error(L, tensors):
    """What is wrong with the shapes of one layer, or None."""
    kind = L['kind']
    x, y = tensors[L['input']], tensors[L['output']]
    n, ih, iw, ic = x
    _, oh, ow, oc = y
    if kind in (K_CONV, K_DW, K_MAXPOOL, K_AVGPOOL, K_TCONV):
        kh, kw, sh, sw = L['kernelH'], L['kernelW'], L['strideH'], L['strideW']
        if min(kh, kw, sh, sw) < 1:
            return 'kernel %dx%d, stride %dx%d' % (kh, kw, sh, sw)
        if kind == K_TCONV:
            want = (ih * sh, iw * sw)
        else:
            want = (out_size(L['padMode'], ih, kh, sh), out_size(L['padMode'], iw, kw, sw))
        if (oh, ow) != want:
            return '%dx%d output rows and columns, the window gives %dx%d' % (oh, ow, *want)
        if kind in (K_DW, K_MAXPOOL, K_AVGPOOL) and oc != ic:
            return '%d channels in, %d out' % (ic, oc)
    elif kind in (K_HSWISH, K_RELU, K_RELU6, K_SIGMOID):
        if x != y:
            return 'shape %s to %s' % (x, y)
    elif kind in (K_ADD, K_MUL):
        z = tensors[L['input2']]
        big = x if numel(x) >= numel(z) else z
        small = z if big is x else x
        if y != big or (small != big and small != (1, 1, 1, oc)):
            return 'operands %s and %s, result %s' % (x, z, y)
    elif kind == K_MEAN:
        if y != (1, 1, 1, ic):
            return 'mean of %s is %s' % (x, y)
    elif kind == K_RESIZE:
        if oc != ic:
            return '%d channels in, %d out' % (ic, oc)
    elif kind == K_PAD:
        pads = (L['strideW'], L['strideH'], L['padMode'], L['act'], L['weightOffset'], L['biasOffset'])
        if min(pads) < 0 or y != (n, ih + pads[0] + pads[1], iw + pads[2] + pads[3], ic + pads[4] + pads[5]):
            return 'padding %s of %s is %s' % (pads, x, y)
    elif kind == K_RESHAPE:
        if numel(x) != numel(y):
            return '%s reshaped to %s' % (x, y)
    elif kind == K_CONCAT:
        z = tensors[L['input2']]
        if L['strideW'] == 3:
            ok = x[:3] == z[:3] == y[:3] and ic + z[3] == oc
        else:
            ok = numel(x) + numel(z) == numel(y)
        if not ok:
            return '%s and %s concatenated into %s' % (x, z, y)
    elif kind == K_D2S:
        b = L['strideW']
        if b < 1 or L['strideH'] != b or y != (n, ih * b, iw * b, ic // (b * b)) or ic % (b * b):
            return 'block %d rearranges %s into %s' % (b, x, y)
    return None


def check_shapes(net, tensors, layers):
    for i, L in enumerate(layers):
        err = layer_shape_error(L, tensors)
        if err:
            fail('%s: layer %d (%s): %s' % (net, i, KIND_NAMES.get(L['kind']), err))


def check_arch(net, cfg, tensors, layers):
    arch = cfg['arch']()
    if len(arch.layers) != len(layers):
        fail('%s: architecture has %d layers, the file %d' % (net, len(arch.layers), len(layers)))
    for t, (want, got) in enumerate(zip(arch.shapes, tensors)):
        if tuple(want) != tuple(got):
            fail('%s: tensor %d has shape %s, the architecture needs %s' % (net, t, got, want))
    for i, ((kind, ins, kernel, stride), L) in enumerate(zip(arch.layers, layers)):
        got_ins = (L['input'],) if L['input2'] < 0 else (L['input'], L['input2'])
        if L['kind'] != kind:
            fail('%s: layer %d is %s, the architecture needs %s'
                 % (net, i, KIND_NAMES.get(L['kind']), KIND_NAMES.get(kind)))
        same = sorted(got_ins) == sorted(ins) if kind == K_ADD else got_ins == ins
        if not same:
            fail('%s: layer %d (%s) reads tensors %s, the architecture needs %s'
                 % (net, i, KIND_NAMES[kind], got_ins, ins))
        if kind == K_MUL and tensors[L['input2']][1:3] != (1, 1):
            fail('%s: layer %d (Mul): second input is not the 1x1 gate' % (net, i))
        if kernel and (L['kernelH'], L['kernelW']) != kernel:
            fail('%s: layer %d kernel %dx%d, expected %dx%d' % (net, i, L['kernelH'], L['kernelW'], *kernel))
        if stride and (L['strideH'], L['strideW']) != stride:
            fail('%s: layer %d stride %dx%d, expected %dx%d' % (net, i, L['strideH'], L['strideW'], *stride))
        if kind in (K_CONV, K_DW) and kernel != (1, 1) and L['padMode'] != 0:
            fail('%s: layer %d: %dx%d kernel without SAME padding' % (net, i, *kernel))
        if L['act'] != 0 and kind != K_PAD:
            fail('%s: layer %d: fused activation %d' % (net, i, L['act']))
        if kind == K_MEAN:
            side = tensors[L['input']][1]
            want = (side, side, 1, side, side) if net == 'square' else (0, 0, 0, 0, 0)
            got = (L['strideW'], L['strideH'], L['padMode'], L['kernelH'], L['kernelW'])
            if got != want:
                fail('%s: layer %d (Mean): window fields %s, expected %s' % (net, i, got, want))
        if kind == K_RESIZE and (L['strideW'], L['strideH'], L['padMode']) != (0, 1, 0):
            fail('%s: layer %d: Resize is not bilinear with half-pixel centres' % (net, i))
        if kind == K_PAD and (L['strideW'], L['padMode'], L['weightOffset']) != (0, 0, 0):
            fail('%s: layer %d: Pad does not add channels behind only' % (net, i))
        if kind == K_CONCAT and L['strideW'] == 3:
            fail('%s: layer %d: Concat along channels, expected whole sequences' % (net, i))
    if net in ('square', 'landscape'):
        first, last = layers[0], layers[134]
        if (first['weightOffset'], first['biasOffset'], last['weightOffset'], last['biasOffset']) != (0, 432, 106336, 106400):
            fail('%s: stem/output weight offsets %d/%d, %d/%d; expected 0/432, 106336/106400'
                 % (net, first['weightOffset'], first['biasOffset'], last['weightOffset'], last['biasOffset']))


def check(net, cfg, tensors, layers, weights, outputs):
    nt, nl, nw = cfg['counts']
    if (len(tensors), len(layers), len(weights)) != (nt, nl, nw):
        fail('%s: %d tensors, %d layers, %d weight halves; expected %d, %d, %d'
             % (net, len(tensors), len(layers), len(weights), nt, nl, nw))
    if 'input' in cfg and tensors[0] != cfg['input']:
        fail('%s: input shape %s, expected %s' % (net, tensors[0], cfg['input']))
    # Numbering and connections.
    for i, L in enumerate(layers):
        if L['output'] != i + 1:
            fail('%s: layer %d writes tensor %d, expected %d' % (net, i, L['output'], i + 1))
        for f in ('input', 'input2'):
            if L[f] > i or (f == 'input' and L[f] < 0):
                fail('%s: layer %d reads tensor %d, not written before it' % (net, i, L[f]))
    # Packing: kernel run then bias run per weighted layer, in layer order, no gaps.
    pos = 0
    for i, L in enumerate(layers):
        if L['kind'] not in (K_CONV, K_DW, K_TCONV):
            continue
        inc = tensors[L['input']][3]
        outc = tensors[L['output']][3]
        count = L['kernelH'] * L['kernelW'] * outc * (1 if L['kind'] == K_DW else inc)
        if numel(L['_wshape']) != count:
            fail('%s: layer %d kernel has %d halves, the shapes need %d' % (net, i, numel(L['_wshape']), count))
        if L['weightOffset'] != pos:
            fail('%s: layer %d kernel at half %d, expected %d' % (net, i, L['weightOffset'], pos))
        pos += count
        if L['biasOffset'] >= 0:
            if L['biasOffset'] != pos:
                fail('%s: layer %d bias at half %d, expected %d' % (net, i, L['biasOffset'], pos))
            pos += outc
    if pos != len(weights):
        fail('%s: weighted layers cover %d halves of %d' % (net, pos, len(weights)))
    check_shapes(net, tensors, layers)
    if 'arch' in cfg:
        check_arch(net, cfg, tensors, layers)
    want_out = [(t, shape) for _, t, shape in cfg['outputs']]
    got_out = [(t, tensors[t]) for t in outputs]
    if got_out != want_out:
        fail('%s: outputs are tensors %s, expected %s' % (net, got_out, want_out))
    for h in weights:
        if (h & 0x7C00) == 0x7C00:
            fail('%s: weight half 0x%04x is an infinity or NaN' % (net, h))


def emit(net, cfg, tensors, layers, weights, outputs, sha):
    p = cfg['prefix']
    out = []
    w = out.append
    w('// Generated by tools/tflite_tables.py from nn/models/%s' % cfg['file'])
    w('// (sha256 %s). Do not edit.' % sha)
    w('#include "nn/net.h"')
    w('')
    w('namespace nn {')
    w('namespace {')
    w('')
    w('const TensorDesc k%sTensors[%d] = {' % (p, len(tensors)))
    for t, s in enumerate(tensors):
        w('    {%d, %d, %d, %d},  // %d' % (*s, t))
    w('};')
    w('')
    w('// kind, input, input2, output, strideW, strideH, padMode, act, weightOffset, biasOffset, kernelH, kernelW')
    w('const LayerDesc k%sLayers[%d] = {' % (p, len(layers)))
    for i, L in enumerate(layers):
        w('    {%s},  // %d %s' % (', '.join(str(L[f]) for f in FIELDS), i, KIND_NAMES[L['kind']]))
    w('};')
    w('')
    w('const uint16_t k%sWeights[%d] = {' % (p, len(weights)))
    for k in range(0, len(weights), 16):
        w('    ' + ' '.join('0x%04x,' % h for h in weights[k:k + 16]))
    w('};')
    w('')
    w('const NetOutput k%sOutputs[%d] = {' % (p, len(outputs)))
    for (name, _, _), t in zip(cfg['outputs'], outputs):
        w('    {"%s", %d},' % (name, t))
    w('};')
    w('')
    w('}  // namespace')
    w('')
    second = outputs[1] if len(outputs) > 1 else -1
    w('extern const NetDesc %s = {k%sTensors, %d, k%sLayers, %d, k%sWeights, %d, 0, %d, %d, %d, k%sOutputs};'
      % (cfg['symbol'], p, len(tensors), p, len(layers), p, len(weights), outputs[0], second, len(outputs), p))
    w('')
    w('}  // namespace nn')
    return '\n'.join(out) + '\n'


DUMP_OPTIONS = {  # builtin code: (names, option fields, formats)
    3: (('padding', 'strideW', 'strideH', 'act'), (CONV_PADDING, CONV_STRIDE_W, CONV_STRIDE_H, CONV_ACT), 'biib'),
    4: (('padding', 'strideW', 'strideH', 'act'), (DW_PADDING, DW_STRIDE_W, DW_STRIDE_H, DW_ACT), 'biib'),
    17: (('padding', 'strideW', 'strideH', 'act'), (POOL_PADDING, POOL_STRIDE_W, POOL_STRIDE_H, POOL_ACT), 'biib'),
    0: (('act',), (ADDMUL_ACT,), 'b'), 18: (('act',), (ADDMUL_ACT,), 'b'),
    2: (('axis', 'act'), (CONCAT_AXIS, CONCAT_ACT), 'ib'), 5: (('block',), (D2S_BLOCK,), 'i'),
}


def dump(model):
    for i, op in enumerate(model.ops):
        opts = ''
        if op['code'] in DUMP_OPTIONS and op['options']:
            names, fields, fmts = DUMP_OPTIONS[op['code']]
            opts = ' ' + ' '.join('%s=%d' % (n, op['options'].scalar(f, t)) for n, f, t in zip(names, fields, fmts))
        if op['code'] == 34:
            opts = ' paddings=%s' % model.const_ints(op['inputs'][1])
        print(i, model.name(op) + opts, op['inputs'], '->', op['outputs'],
              [model.tensors[t][0] for t in op['inputs'] if t >= 0], '->', model.tensors[op['outputs'][0]][0])
    print('graph inputs', model.inputs, 'outputs', model.outputs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--net', choices=sorted(NETS))
    ap.add_argument('--model', required=True)
    ap.add_argument('--out')
    ap.add_argument('--dump', action='store_true')
    args = ap.parse_args()
    try:
        with open(args.model, 'rb') as f:
            data = f.read()
        if args.dump:
            dump(Model(data))
            return 0
        if not args.net or not args.out:
            fail('--net and --out are required')
        cfg = NETS[args.net]
        sha = hashlib.sha256(data).hexdigest()
        if sha != cfg['sha256']:
            fail('%s: sha256 is %s, expected %s (%s)' % (args.model, sha, cfg['sha256'], cfg['file']))
        tensors, layers, weights, outputs = convert(Model(data), cfg.get('keep'))
        check(args.net, cfg, tensors, layers, weights, outputs)
        text = emit(args.net, cfg, tensors, layers, weights, outputs, sha)
    except (ConversionError, OSError, struct.error, IndexError, AttributeError) as e:
        print('tflite_tables.py: error: %s' % e, file=sys.stderr)
        return 1
    with open(args.out, 'w') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
