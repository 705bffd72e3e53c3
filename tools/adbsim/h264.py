"""H.264 Annex B helpers for the simulated device: access units, SPS/PPS
fields, and slice headers rewritten in place (frame_num, idr_pic_id,
nal_ref_idc) so that pictures of a pre-encoded clip can be sent in an order
the encoder never wrote, as a phone's encoder would have written them."""

START_CODE = b"\x00\x00\x00\x01"
NAL_SLICE, NAL_IDR, NAL_SEI, NAL_SPS, NAL_PPS = 1, 5, 6, 7, 8
HIGH_PROFILES = (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135)


def split_access_units(data):
    """Exact slices of an H.264 Annex B byte stream, one access unit each, so
    that their concatenation is the file."""
    cuts = [0]
    has_vcl = False
    i = data.find(b"\x00\x00\x01")
    while i != -1 and i + 4 < len(data):
        start = i - 1 if i > 0 and data[i - 1] == 0 else i
        nal_type = data[i + 3] & 0x1F
        is_vcl = nal_type in (1, 5)
        # A slice with first_mb_in_slice == 0 (leading bit 1) or a non-VCL
        # prefix NAL after a picture begins the next access unit.
        if has_vcl and ((is_vcl and data[i + 4] & 0x80) or nal_type in (6, 7, 8, 9, 14, 15)):
            if start > cuts[-1]:
                cuts.append(start)
            has_vcl = False
        has_vcl = has_vcl or is_vcl
        i = data.find(b"\x00\x00\x01", i + 3)
    cuts.append(len(data))
    return [data[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


def nal_units(data):
    """(start, nal_type) of each NAL unit in Annex B bytes, start being
    where its start code begins (the leading zero of a 4-byte one included)."""
    found = []
    i = data.find(b"\x00\x00\x01")
    while i != -1 and i + 3 < len(data):
        found.append((i - 1 if i > 0 and data[i - 1] == 0 else i, data[i + 3] & 0x1F))
        i = data.find(b"\x00\x00\x01", i + 3)
    return found


def nal_payloads(unit):
    """The NAL units of Annex B bytes, start codes removed."""
    starts = nal_units(unit)
    out = []
    for n, (start, _) in enumerate(starts):
        body = unit.index(b"\x00\x00\x01", start) + 3
        end = starts[n + 1][0] if n + 1 < len(starts) else len(unit)
        out.append(unit[body:end])
    return out


def picture_packets(unit, frame_meta):
    """The packets MediaCodec hands out for one access unit, as
    (bytes, config, key): with frame meta, the SPS and PPS in front of an IDR
    picture are a config packet of their own; the rest is the picture."""
    nals = nal_units(unit)
    key = any(kind == NAL_IDR for _, kind in nals)
    if frame_meta and key:
        cut = next((start for start, kind in nals if kind not in (NAL_SPS, NAL_PPS)), len(unit))
        if 0 < cut < len(unit):
            return [(unit[:cut], True, False), (unit[cut:], False, True)]
    return [(unit, False, key)]


def unescape(nal):
    """RBSP of a NAL unit payload (emulation prevention bytes removed)."""
    out = bytearray()
    zeros = 0
    for byte in nal:
        if zeros >= 2 and byte == 3:
            zeros = 0
            continue
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def escape(rbsp):
    """NAL unit payload of an RBSP (emulation prevention bytes added)."""
    out = bytearray()
    zeros = 0
    for byte in rbsp:
        if zeros >= 2 and byte <= 3:
            out.append(3)
            zeros = 0
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


class BitReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def bits(self, n):
        value = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if self.pos >> 3 < len(self.data) else 0
            value = value << 1 | (byte >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return value

    def ue(self):
        zeros = 0
        while self.bits(1) == 0:
            zeros += 1
            if zeros > 31:
                raise ValueError("bad Exp-Golomb code")
        return (1 << zeros) - 1 + self.bits(zeros)

    def se(self):
        value = self.ue()
        return (value + 1) // 2 if value & 1 else -(value // 2)


class BitWriter:
    def __init__(self):
        self.value = 0
        self.count = 0

    def bits(self, n, value):
        self.value = self.value << n | (value & ((1 << n) - 1))
        self.count += n

    def ue(self, value):
        value += 1
        n = value.bit_length()
        self.bits(2 * n - 1, value)

    def se(self, value):
        self.ue(2 * value - 1 if value > 0 else -2 * value)

    def to_bytes(self):
        pad = -self.count % 8
        return (self.value << pad).to_bytes((self.count + pad) // 8, "big")


def parse_sps(nal):
    """The fields of an SPS NAL unit (payload with its header byte) that
    slice headers and picture sizes depend on."""
    r = BitReader(unescape(nal[1:]))
    sps = {"profile": r.bits(8), "constraints": r.bits(8), "level": r.bits(8), "id": r.ue()}
    chroma, separate_planes = 1, 0
    if sps["profile"] in HIGH_PROFILES:
        chroma = r.ue()
        if chroma == 3:
            separate_planes = r.bits(1)
        r.ue(), r.ue(), r.bits(1)  # bit depths, lossless bypass
        if r.bits(1):  # scaling matrices
            for n in range(8 if chroma != 3 else 12):
                if r.bits(1):
                    last = following = 8
                    for _ in range(16 if n < 6 else 64):
                        if following:
                            following = (last + r.se() + 256) % 256
                        last = following or last
    sps["log2_max_frame_num"] = r.ue() + 4
    sps["poc_type"] = r.ue()
    sps["delta_pic_order_always_zero"] = 1
    if sps["poc_type"] == 0:
        sps["log2_max_poc_lsb"] = r.ue() + 4
    elif sps["poc_type"] == 1:
        sps["delta_pic_order_always_zero"] = r.bits(1)
        r.se(), r.se()
        for _ in range(r.ue()):
            r.se()
    sps["max_num_ref_frames"] = r.ue()
    r.bits(1)  # gaps allowed
    width_mbs, height_units = r.ue() + 1, r.ue() + 1
    frame_mbs_only = r.bits(1)
    if not frame_mbs_only:
        r.bits(1)
    r.bits(1)  # direct_8x8_inference
    left = right = top = bottom = 0
    if r.bits(1):
        left, right, top, bottom = r.ue(), r.ue(), r.ue(), r.ue()
    if separate_planes or chroma == 0:
        unit_x, unit_y = 1, 2 - frame_mbs_only
    else:
        unit_x, unit_y = (2 if chroma in (1, 2) else 1), (2 if chroma == 1 else 1) * (2 - frame_mbs_only)
    coded = (width_mbs * 16, (2 - frame_mbs_only) * height_units * 16)
    sps.update(chroma=chroma, separate_planes=separate_planes, frame_mbs_only=frame_mbs_only,
               coded_size=coded, mbs=width_mbs * height_units * (2 - frame_mbs_only),
               size=(coded[0] - unit_x * (left + right), coded[1] - unit_y * (top + bottom)))
    return sps


def sps_size(nal):
    """(width, height) of the pictures an H.264 SPS NAL unit describes."""
    return parse_sps(nal)["size"]


def parse_pps(nal):
    r = BitReader(unescape(nal[1:]))
    pps = {"id": r.ue(), "sps_id": r.ue(), "cabac": r.bits(1),
           "bottom_field_pic_order_in_frame_present": r.bits(1)}
    if r.ue():
        raise ValueError("slice groups are not supported")
    pps["num_ref_idx_l0_default"] = r.ue() + 1
    pps["num_ref_idx_l1_default"] = r.ue() + 1
    pps["weighted_pred"] = r.bits(1)
    pps["weighted_bipred_idc"] = r.bits(2)
    pps["pic_init_qp"] = 26 + r.se()
    r.se(), r.se()  # pic_init_qs, chroma_qp_index_offset
    pps["deblocking_filter_control_present"] = r.bits(1)
    pps["constrained_intra_pred"] = r.bits(1)
    pps["redundant_pic_cnt_present"] = r.bits(1)
    return pps


def clip_size(units):
    """The picture size given by the clip's first SPS."""
    for unit in units:
        for nal in nal_payloads(unit):
            if nal[0] & 0x1F == NAL_SPS:
                return sps_size(nal)
    raise ValueError("no SPS in the clip")


class SliceHeader:
    """A slice header read field by field (7.3.3), written back with some
    fields changed; the slice data after it is kept bit for bit."""

    def __init__(self, nal, sps, pps):
        self.sps, self.pps = sps, pps
        self.nal_ref_idc = nal[0] >> 5 & 3
        self.nal_type = nal[0] & 0x1F
        self.fields = []  # (name, kind, value); kind: "ue", "se" or a bit count
        self.rbsp = unescape(nal[1:])
        r = self.reader = BitReader(self.rbsp)
        self.read("first_mb_in_slice", "ue")
        slice_type = self.read("slice_type", "ue") % 5
        self.slice_type = slice_type
        self.read("pic_parameter_set_id", "ue")
        if sps["separate_planes"]:
            self.read("colour_plane_id", 2)
        self.read("frame_num", sps["log2_max_frame_num"])
        field_pic = 0
        if not sps["frame_mbs_only"]:
            field_pic = self.read("field_pic_flag", 1)
            if field_pic:
                self.read("bottom_field_flag", 1)
        if self.nal_type == NAL_IDR:
            self.read("idr_pic_id", "ue")
        if sps["poc_type"] == 0:
            self.read("pic_order_cnt_lsb", sps["log2_max_poc_lsb"])
            if pps["bottom_field_pic_order_in_frame_present"] and not field_pic:
                self.read("delta_pic_order_cnt_bottom", "se")
        if sps["poc_type"] == 1 and not sps["delta_pic_order_always_zero"]:
            self.read("delta_pic_order_cnt0", "se")
            if pps["bottom_field_pic_order_in_frame_present"] and not field_pic:
                self.read("delta_pic_order_cnt1", "se")
        if pps["redundant_pic_cnt_present"]:
            self.read("redundant_pic_cnt", "ue")
        is_b, is_p = slice_type == 1, slice_type in (0, 3)
        if is_b:
            self.read("direct_spatial_mv_pred_flag", 1)
        if is_p or is_b:
            if self.read("num_ref_idx_active_override_flag", 1):
                self.read("num_ref_idx_l0_active_minus1", "ue")
                if is_b:
                    self.read("num_ref_idx_l1_active_minus1", "ue")
        for _ in range(2 if is_b else 1 if is_p else 0):
            if self.read("ref_pic_list_modification_flag", 1):
                while True:
                    idc = self.read("modification_of_pic_nums_idc", "ue")
                    if idc == 3:
                        break
                    self.read("pic_num", "ue")
        if (pps["weighted_pred"] and is_p) or (pps["weighted_bipred_idc"] == 1 and is_b):
            raise ValueError("weighted prediction is not supported")
        self.marking_at = len(self.fields)
        if self.nal_ref_idc:
            if self.nal_type == NAL_IDR:
                self.read("no_output_of_prior_pics_flag", 1)
                self.read("long_term_reference_flag", 1)
            elif self.read("adaptive_ref_pic_marking_mode_flag", 1):
                while True:
                    op = self.read("memory_management_control_operation", "ue")
                    if op == 0:
                        break
                    if op in (1, 3):
                        self.read("difference_of_pic_nums_minus1", "ue")
                    if op == 2:
                        self.read("long_term_pic_num", "ue")
                    if op in (3, 6):
                        self.read("long_term_frame_idx", "ue")
                    if op == 4:
                        self.read("max_long_term_frame_idx_plus1", "ue")
        self.marking_end = len(self.fields)
        if pps["cabac"] and slice_type not in (2, 4):
            self.read("cabac_init_idc", "ue")
        self.read("slice_qp_delta", "se")
        if slice_type in (3, 4):
            if slice_type == 3:
                self.read("sp_for_switch_flag", 1)
            self.read("slice_qs_delta", "se")
        if pps["deblocking_filter_control_present"]:
            if self.read("disable_deblocking_filter_idc", "ue") != 1:
                self.read("slice_alpha_c0_offset_div2", "se")
                self.read("slice_beta_offset_div2", "se")
        self.data_bit = r.pos
        if pps["cabac"]:
            self.data_bit = (r.pos + 7) // 8 * 8  # cabac_alignment_one_bits

    def read(self, name, kind):
        r = self.reader
        value = r.ue() if kind == "ue" else r.se() if kind == "se" else r.bits(kind)
        self.fields.append((name, kind, value))
        return value

    def get(self, name):
        return next(v for n, _, v in self.fields if n == name)

    def write(self, nal_ref_idc=None, **changes):
        """The NAL unit payload (header byte included) with the fields changed.
        A picture made non-reference loses its reference picture marking."""
        ref_idc = self.nal_ref_idc if nal_ref_idc is None else nal_ref_idc
        fields = self.fields
        if self.nal_ref_idc and not ref_idc:
            if self.nal_type == NAL_IDR:
                raise ValueError("an IDR picture is always a reference")
            fields = fields[:self.marking_at] + fields[self.marking_end:]
        elif ref_idc and not self.nal_ref_idc:
            raise ValueError("cannot make a non-reference picture a reference")
        w = BitWriter()
        for name, kind, value in fields:
            value = changes.get(name, value)
            if kind == "ue":
                w.ue(value)
            elif kind == "se":
                w.se(value)
            else:
                w.bits(kind, value)
        # The slice data, bit for bit; CABAC data begins byte-aligned after 1 bits.
        total = len(self.rbsp) * 8
        rest = int.from_bytes(self.rbsp, "big") & ((1 << (total - self.data_bit)) - 1)
        if self.pps["cabac"]:
            pad = -w.count % 8
            w.bits(pad, (1 << pad) - 1)
        w.bits(total - self.data_bit, rest)
        rbsp = w.to_bytes()
        header = bytes([ref_idc << 5 | self.nal_type])
        return header + escape(rbsp)


# CABAC (9.3.4.2): rangeTabLPS by pStateIdx and qCodIRangeIdx, and the state
# after a least probable symbol.
RANGE_LPS = (
    (128, 176, 208, 240), (128, 167, 197, 227), (128, 158, 187, 216), (123, 150, 178, 205),
    (116, 142, 169, 195), (111, 135, 160, 185), (105, 128, 152, 175), (100, 122, 144, 166),
    (95, 116, 137, 158), (90, 110, 130, 150), (85, 104, 123, 142), (81, 99, 117, 135),
    (77, 94, 111, 128), (73, 89, 105, 122), (69, 85, 100, 116), (66, 80, 95, 110),
    (62, 76, 90, 104), (59, 72, 86, 99), (56, 69, 81, 94), (53, 65, 77, 89),
    (51, 62, 73, 85), (48, 59, 69, 80), (46, 56, 66, 76), (43, 53, 63, 72),
    (41, 50, 59, 69), (39, 48, 56, 65), (37, 45, 54, 62), (35, 43, 51, 59),
    (33, 41, 48, 56), (32, 39, 46, 53), (30, 37, 43, 50), (29, 35, 41, 48),
    (27, 33, 39, 45), (26, 31, 37, 43), (24, 30, 35, 41), (23, 28, 33, 39),
    (22, 27, 32, 37), (21, 26, 30, 35), (20, 24, 29, 33), (19, 23, 27, 31),
    (18, 22, 26, 30), (17, 21, 25, 28), (16, 20, 23, 27), (15, 19, 22, 25),
    (14, 18, 21, 24), (14, 17, 20, 23), (13, 16, 19, 22), (12, 15, 18, 21),
    (12, 14, 17, 20), (11, 14, 16, 19), (11, 13, 15, 18), (10, 12, 15, 17),
    (10, 12, 14, 16), (9, 11, 13, 15), (9, 11, 12, 14), (8, 10, 12, 14),
    (8, 9, 11, 13), (7, 9, 11, 12), (7, 9, 10, 12), (7, 8, 10, 11),
    (6, 8, 9, 11), (6, 7, 9, 10), (6, 7, 8, 9), (2, 2, 2, 2))
TRANS_LPS = (0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12, 13, 13, 15, 15, 16, 16, 18, 18,
             19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
             31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63)
# (m, n) of mb_skip_flag's first context (ctxIdx 11) in P slices, cabac_init_idc 0.
SKIP_FLAG_INIT = (23, 33)


class CabacWriter:
    """The arithmetic encoder of 9.3.4.2 for one context and the terminating bin."""

    def __init__(self, writer, m, n, qp):
        self.out = writer
        state = max(1, min(126, ((m * max(0, min(51, qp))) >> 4) + n))
        self.state, self.mps = (63 - state, 0) if state <= 63 else (state - 64, 1)
        self.low, self.range, self.first, self.outstanding = 0, 510, True, 0

    def put(self, bit):
        if self.first:
            self.first = False
        else:
            self.out.bits(1, bit)
        while self.outstanding:
            self.out.bits(1, 1 - bit)
            self.outstanding -= 1

    def renorm(self):
        while self.range < 256:
            if self.low < 256:
                self.put(0)
            elif self.low >= 512:
                self.low -= 512
                self.put(1)
            else:
                self.low -= 256
                self.outstanding += 1
            self.range <<= 1
            self.low <<= 1

    def decision(self, bit):
        lps = RANGE_LPS[self.state][(self.range >> 6) & 3]
        self.range -= lps
        if bit != self.mps:
            self.low += self.range
            self.range = lps
            if self.state == 0:
                self.mps = 1 - self.mps
            self.state = TRANS_LPS[self.state]
        elif self.state < 62:
            self.state += 1
        self.renorm()

    def terminate(self, bit):
        self.range -= 2
        if not bit:
            self.renorm()
            return
        self.low += self.range
        self.range = 2  # EncodeFlush; its last bit is the rbsp_stop_one_bit
        self.renorm()
        self.put((self.low >> 9) & 1)
        self.out.bits(2, ((self.low >> 7) & 3) | 1)


def skip_slice(sps, pps, frame_num, nal_ref_idc=0, qp=30):
    """A P slice NAL unit whose macroblocks are all skipped: a copy of the last
    reference picture, as an encoder writes for a repeated frame."""
    w = BitWriter()
    w.ue(0)  # first_mb_in_slice
    w.ue(5)  # P, every slice of the picture
    w.ue(pps["id"])
    if sps["separate_planes"]:
        w.bits(2, 0)
    w.bits(sps["log2_max_frame_num"], frame_num)
    if not sps["frame_mbs_only"]:
        w.bits(1, 0)  # a frame
    if sps["poc_type"] == 0:
        # Not used by the phone clips (type 2); one past the lsb is enough for order.
        raise ValueError("a repeat picture needs pic_order_cnt_type 2")
    if sps["poc_type"] == 1 and not sps["delta_pic_order_always_zero"]:
        raise ValueError("a repeat picture needs pic_order_cnt_type 2")
    if pps["redundant_pic_cnt_present"]:
        w.ue(0)
    w.bits(1, 0)  # num_ref_idx_active_override_flag
    w.bits(1, 0)  # ref_pic_list_modification_flag_l0
    if pps["weighted_pred"]:
        raise ValueError("weighted prediction is not supported")
    if nal_ref_idc:
        w.bits(1, 0)  # adaptive_ref_pic_marking_mode_flag
    if pps["cabac"]:
        w.ue(0)  # cabac_init_idc
    w.se(qp - pps["pic_init_qp"])
    if pps["deblocking_filter_control_present"]:
        w.ue(1)  # nothing to filter in a copy
    if pps["cabac"]:
        pad = -w.count % 8
        w.bits(pad, (1 << pad) - 1)
        cabac = CabacWriter(w, *SKIP_FLAG_INIT, qp)
        for mb in range(sps["mbs"]):
            cabac.decision(1)  # mb_skip_flag; neighbours skipped too, so ctxIdxInc 0
            cabac.terminate(1 if mb == sps["mbs"] - 1 else 0)  # end_of_slice_flag
    else:
        w.ue(sps["mbs"])  # mb_skip_run
        w.bits(1, 1)  # rbsp_stop_one_bit
    return bytes([nal_ref_idc << 5 | NAL_SLICE]) + escape(w.to_bytes())


class PhoneClip:
    """A clip shaped as make_video.py's phone clips are: SPS, PPS and an IDR
    picture, then a run of P pictures, each referring to the one before it."""

    def __init__(self, data, path=""):
        units = split_access_units(data)
        if len(units) < 2:
            raise ValueError(f"{path}: a phone clip needs an IDR and P pictures")
        nals = nal_payloads(units[0])
        kinds = [n[0] & 0x1F for n in nals]
        if kinds[:2] != [NAL_SPS, NAL_PPS] or NAL_IDR not in kinds:
            raise ValueError(f"{path}: a phone clip begins with SPS, PPS and an IDR picture")
        self.sps = parse_sps(nals[0])
        self.pps = parse_pps(nals[1])
        self.size = self.sps["size"]
        cut = next(start for start, kind in nal_units(units[0]) if kind not in (NAL_SPS, NAL_PPS))
        self.config = units[0][:cut]
        self.idr = self.single_slice(units[0][cut:], path)
        self.units = units[1:]
        self.pictures = [self.single_slice(u, path) for u in self.units]
        if any(p.nal_type != NAL_SLICE or not p.nal_ref_idc for p in self.pictures):
            raise ValueError(f"{path}: the P pictures of a phone clip are reference pictures")
        self.max_frame_num = 1 << self.sps["log2_max_frame_num"]
        skip_slice(self.sps, self.pps, 0)  # refuses a clip it cannot repeat a frame of

    def single_slice(self, unit, path):
        nals = nal_payloads(unit)
        if len(nals) != 1:
            raise ValueError(f"{path}: phone clip pictures are one slice each")
        return SliceHeader(nals[0], self.sps, self.pps)

    def idr_picture(self, idr_pic_id):
        """The IDR picture (no SPS or PPS), with its own idr_pic_id: two IDR
        pictures in a row must differ in it."""
        return START_CODE + self.idr.write(idr_pic_id=idr_pic_id % 65536)

    def p_picture(self, index):
        """P picture `index` (from 0) of the run, as written; it refers to the
        picture before it in the run (the IDR for 0)."""
        return self.units[index]

    def repeat_picture(self, last_reference_frame_num):
        """The repeated frame after the reference picture with that frame_num:
        non-reference, so the pictures after it keep their frame_num."""
        frame_num = (last_reference_frame_num + 1) % self.max_frame_num
        return START_CODE + skip_slice(self.sps, self.pps, frame_num)

    def frame_num(self, index):
        """frame_num of P picture `index` (the IDR has 0)."""
        return self.pictures[index].get("frame_num")
