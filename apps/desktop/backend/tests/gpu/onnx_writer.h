// Writes the few protobuf messages of an ONNX model that the CLIP encoder builder reads, so that tests can
// make well-formed and malformed model bytes without a generator.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zltest::onnxw {

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02. The
// loop runs at least once, so 0 is written as one zero byte.
inline std::string varint(std::uint64_t v) {
    std::string s;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        s.push_back(static_cast<char>(b));
    } while (v);
    return s;
}

// The wire type fills the low three bits: field 7 with type 2 gives 7 x 8 + 2 = 58, or 0x3A.
inline std::string key(std::uint64_t number, int wire) { return varint(number << 3 | static_cast<unsigned>(wire)); }
// Serves strings, packed numbers and nested messages alike, since all three are a length followed
// by bytes.
inline std::string bytes_field(std::uint64_t number, const std::string& payload) {
    return key(number, 2) + varint(payload.size()) + payload;
}
inline std::string varint_field(std::uint64_t number, std::uint64_t v) { return key(number, 0) + varint(v); }

// The default data is sized when the tensor is written, so a test that changes dims or type still
// gets data to go with them. To get a mismatch it has to set raw.
struct Tensor {
    Tensor(std::string name, std::vector<std::int64_t> dims) : name(std::move(name)), dims(std::move(dims)) {}
    std::string name;
    std::vector<std::int64_t> dims;
    int type = 1;                    // 1 FLOAT, 10 FLOAT16
    std::optional<std::string> raw;  // nothing: zeros of the right size for the type
    std::string extra;               // more fields, appended as they are
    // Packed dims go into one field with a length; otherwise each dimension is a field of its own.
    // Readers have to accept both forms.
    bool packed = true;
};

struct Node {
    std::string name, op = "MatMul";
    // For a matrix product the second input names the weight, and the first is the computed value.
    std::vector<std::string> inputs;
};

inline std::string tensor_bytes(const Tensor& t) {
    std::string s;
    if (t.packed) {
        std::string dims;
        for (auto d : t.dims) dims += varint(static_cast<std::uint64_t>(d));
        s += bytes_field(1, dims);
    } else {
        for (auto d : t.dims) s += varint_field(1, static_cast<std::uint64_t>(d));
    }
    s += varint_field(2, static_cast<std::uint64_t>(t.type));
    s += bytes_field(8, t.name);
    // Starts at 1, so a tensor without dims holds one value.
    std::size_t n = 1;
    for (auto d : t.dims) n *= static_cast<std::size_t>(d);
    s += bytes_field(9, t.raw ? *t.raw : std::string(n * (t.type == 10 ? 2 : 4), '\0'));
    return s + t.extra;
}

// The output's name is derived from the node's. In the models built here no node takes another's
// output as input, so they can be parsed but do not describe a connected network.
inline std::string node_bytes(const Node& n) {
    std::string s;
    for (const auto& i : n.inputs) s += bytes_field(1, i);
    s += bytes_field(2, n.name + "_out");
    s += bytes_field(3, n.name);
    s += bytes_field(4, n.op);
    return s;
}

// Nodes are field 1 of the graph and initializers field 5; the graph itself is field 7 of the
// model, after the format version.
inline std::string model_bytes(const std::vector<Node>& nodes, const std::vector<Tensor>& tensors) {
    std::string graph;
    for (const auto& n : nodes) graph += bytes_field(1, node_bytes(n));
    for (const auto& t : tensors) graph += bytes_field(5, tensor_bytes(t));
    return varint_field(1, 8) + bytes_field(7, graph);
}

// The tensors and matrix products of a CLIP vision model of these sizes, every value 0.
struct Clip {
    std::vector<Node> nodes;
    std::vector<Tensor> tensors;

    Clip(int width, int p, int layers, int mlp, int out) {
        // One token for each patch and one for the class: patch 32 gives 7 x 7 + 1 = 50.
        const std::int64_t w = width, t = (224 / p) * (224 / p) + 1;
        auto vec = [&](const std::string& name, std::int64_t n) { tensors.push_back({name, {n}}); };
        tensors.push_back({"vision_model.embeddings.patch_embedding.weight", {w, 3, p, p}});
        vec("vision_model.embeddings.class_embedding", w);
        tensors.push_back({"vision_model.embeddings.position_embedding.weight", {t, w}});
        vec("vision_model.pre_layrnorm.weight", w);
        vec("vision_model.pre_layrnorm.bias", w);
        int weight = 0;
        // Weights get running numbers instead of telling names, so a reader must find them through
        // the node's second input. A layer uses six, so in a model of one layer the projection's
        // weight is onnx::MatMul_7.
        auto mm = [&](const std::string& node, std::int64_t in, std::int64_t o) {
            const std::string name = "onnx::MatMul_" + std::to_string(++weight);
            nodes.push_back({node, "MatMul", {node + "_in", name}});
            tensors.push_back({name, {in, o}});
        };
        for (int i = 0; i < layers; ++i) add_layer(i, w, mlp, vec, mm);
        vec("vision_model.post_layernorm.weight", w);
        vec("vision_model.post_layernorm.bias", w);
        mm("/visual_projection/MatMul", w, out);
    }

    // Takes the two helpers as arguments, so a test can add a layer later under weight names of
    // its own.
    template <class V, class M>
    void add_layer(int i, std::int64_t w, std::int64_t mlp, V& vec, M& mm) {
        const std::string P = "vision_model.encoder.layers." + std::to_string(i),
                          N = "/vision_model/encoder/layers." + std::to_string(i);
        vec(P + ".layer_norm1.weight", w);
        vec(P + ".layer_norm1.bias", w);
        for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            mm(N + "/self_attn/" + n + "/MatMul", w, w);
            vec(P + ".self_attn." + n + ".bias", w);
        }
        vec(P + ".layer_norm2.weight", w);
        vec(P + ".layer_norm2.bias", w);
        mm(N + "/mlp/fc1/MatMul", w, mlp);
        vec(P + ".mlp.fc1.bias", mlp);
        mm(N + "/mlp/fc2/MatMul", mlp, w);
        vec(P + ".mlp.fc2.bias", w);
    }

    // The reference lets a test edit the tensor in place, and lasts only until tensors is next
    // added to or erased from. An unknown name throws, so a misspelt one cannot pass unnoticed.
    Tensor& tensor(const std::string& name) {
        for (auto& t : tensors)
            if (t.name == name) return t;
        throw std::runtime_error("no tensor " + name);
    }
    // Unlike tensor(), dropping a name that is not there changes nothing and reports nothing.
    void drop_tensor(const std::string& name) { std::erase_if(tensors, [&](auto& t) { return t.name == name; }); }
    void drop_node(const std::string& name) { std::erase_if(nodes, [&](auto& n) { return n.name == name; }); }
    // Written afresh on each call, so edits made up to then are included.
    std::string bytes() const { return model_bytes(nodes, tensors); }
};

}  // namespace zltest::onnxw
