/*
 * Keeps a live picture of a PipeWire server's graph, fed by callbacks that run on the loop's own
 * thread. connect() builds the loop, context, core and registry in that order and makes two round
 * trips, so the tables are filled when it returns; disconnect() takes it all down again. The
 * callbacks share the tables, the default source's name and the flags sync() waits on with the
 * calling thread, which is why lookups need the loop's lock. The two functions at the end work on
 * a copied list and need none.
 */
#include "live/PipeWireGraph.h"

#include <pipewire/extensions/metadata.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace control {

namespace {

// Bounds one wait in sync(), not the whole round trip: a wake-up that leaves both flags unset
// starts a new wait.
constexpr int answerSeconds = 3;

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A missing dictionary and a missing key both give empty text. The value is copied because the
// dictionary is only lent for the length of the callback.
std::string property(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? value : "";
}

// Missing text and text without a number both give 0, the value linkedInto() returns for no node.
std::uint32_t idProperty(const spa_dict* props, const char* key) {
    const std::string text = property(props, key);
    return text.empty() ? 0 : static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The session manager stores the default as {"name":"NODE"}.
std::string nameInJson(const char* value) {
    if (value == nullptr) return "";
    const std::string text = value;
    const std::string key = "\"name\":";
    // For {"name":"mic"} the key is found at 1 and is 7 long, so the search for the opening quote
    // starts at 8 and finds it there; the closing one is at 12, and substr(9, 3) gives mic.
    std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at = text.find('"', at + key.size());
    // Without this test npos + 1 would wrap to 0 and the search would start again at the front.
    const std::size_t end = at == std::string::npos ? at : text.find('"', at + 1);
    return end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
}

}  // namespace

PipeWireGraph::PipeWireGraph() { initOnce(); }

PipeWireGraph::~PipeWireGraph() { disconnect(); }

void PipeWireGraph::lock() { pw_thread_loop_lock(loop); }
void PipeWireGraph::unlock() { pw_thread_loop_unlock(loop); }

bool PipeWireGraph::connect(std::string& error) {
    gone = false;
    loop = pw_thread_loop_new("velothrix-pipewire", nullptr);
    context = loop != nullptr ? pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0) : nullptr;
    if (context == nullptr || pw_thread_loop_start(loop) != 0) {
        error = "cannot set up a PipeWire loop";
        disconnect();
        return false;
    }
    // The loop's thread is running from here on; holding its lock keeps events from being handled
    // before their listeners are in place.
    lock();
    coreProxy = pw_context_connect(context, nullptr, 0);
    if (coreProxy == nullptr) {
        error = std::string("no PipeWire server answers (") + std::strerror(errno) + ")";
        // Stopping the loop joins its thread, which must not be done with the lock held.
        unlock();
        disconnect();
        return false;
    }
    // The listener keeps a pointer to this table, so it has to outlive the connection; `this`,
    // passed as data, tells the graphs sharing it apart.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &PipeWireGraph::onDone;
        e.error = &PipeWireGraph::onError;
        return e;
    }();
    pw_core_add_listener(coreProxy, &coreListener, &coreEvents, this);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PipeWireGraph::onGlobal;
        e.global_remove = &PipeWireGraph::onGlobalRemove;
        return e;
    }();
    registry = pw_core_get_registry(coreProxy, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    // Twice: the first answers the globals, the second the metadata bound on seeing them.
    const bool answered = sync() && sync();
    unlock();
    if (!answered) {
        error = "the PipeWire server does not answer";
        disconnect();
        return false;
    }
    return true;
}

// Call it without the lock. A null loop means there is nothing to undo, and the null tests below
// let connect() use it after getting only part of the way.
void PipeWireGraph::disconnect() {
    if (loop == nullptr) return;
    pw_thread_loop_stop(loop);
    // Proxies go before the core they belong to, and the core before its context.
    if (metadata != nullptr) pw_proxy_destroy(metadata);
    metadata = nullptr;
    if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    if (coreProxy != nullptr) pw_core_disconnect(coreProxy);
    coreProxy = nullptr;
    if (context != nullptr) pw_context_destroy(context);
    context = nullptr;
    pw_thread_loop_destroy(loop);
    loop = nullptr;
    nodes.clear();
    links.clear();
    defaultSourceName.clear();
}

// Needs the lock, which the timed wait gives up while it sleeps so that onDone() can run. Called
// from a callback it would block the very thread it waits for.
bool PipeWireGraph::sync() {
    if (coreProxy == nullptr || gone) return false;
    synced = false;
    pendingSeq = pw_core_sync(coreProxy, PW_ID_CORE, 0);
    while (!synced && !gone) {
        if (pw_thread_loop_timed_wait(loop, answerSeconds) != 0) return false;
    }
    return synced;
}

void PipeWireGraph::onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // A late answer to a round trip that had timed out carries an older number and must not end
    // the current one.
    if (id != PW_ID_CORE || seq != self->pendingSeq) return;
    self->synced = true;
    pw_thread_loop_signal(self->loop, false);
}

void PipeWireGraph::onError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // Only a broken pipe on the core counts as losing the server; an error on one object leaves
    // the graph in use.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->gone = true;
    pw_thread_loop_signal(self->loop, false);
}

void PipeWireGraph::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                             const spa_dict* props) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        self->nodes[id] = GraphNode{id, property(props, PW_KEY_NODE_NAME), property(props, PW_KEY_NODE_DESCRIPTION),
                                    property(props, PW_KEY_MEDIA_CLASS)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        self->links[id] =
            GraphLink{idProperty(props, PW_KEY_LINK_OUTPUT_NODE), idProperty(props, PW_KEY_LINK_INPUT_NODE)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && self->metadata == nullptr &&
               property(props, PW_KEY_METADATA_NAME) == "default") {
        self->metadata = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_METADATA, 0));
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &PipeWireGraph::onMetadata;
            return e;
        }();
        if (self->metadata != nullptr) {
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(self->metadata), &self->metadataListener,
                                     &metadataEvents, self);
        }
    }
}

void PipeWireGraph::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireGraph*>(data);
    // Nodes and links draw their ids from the same registry, so at most one of these finds
    // anything.
    self->nodes.erase(id);
    self->links.erase(id);
}

int PipeWireGraph::onMetadata(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* self = static_cast<PipeWireGraph*>(data);
    if (subject != PW_ID_CORE) return 0;
    // A null key clears every property.
    if (key == nullptr || std::strcmp(key, "default.audio.source") == 0) self->defaultSourceName = nameInJson(value);
    return 0;
}

// With duplicate names the lowest id wins, the map being ordered by it. The pointer leads into the
// table, so it holds only until that node is removed.
const GraphNode* PipeWireGraph::findNode(const std::string& name) const {
    for (const auto& [id, n] : nodes) {
        if (n.name == name) return &n;
    }
    return nullptr;
}

const GraphNode* PipeWireGraph::node(std::uint32_t id) const {
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
}

std::vector<GraphNode> PipeWireGraph::sources() const {
    std::vector<GraphNode> found;
    for (const auto& [id, n] : nodes) {
        // rfind at position 0 tests for a prefix: "Audio/Source/Virtual" passes,
        // "Stream/Input/Audio" does not.
        if (n.mediaClass.rfind("Audio/Source", 0) == 0) found.push_back(n);
    }
    return found;
}

std::uint32_t PipeWireGraph::linkedInto(std::uint32_t inputNode) const {
    for (const auto& [id, l] : links) {
        if (l.inputNode == inputNode) return l.outputNode;
    }
    return 0;
}

void PipeWireGraph::destroy(std::uint32_t id) { pw_registry_destroy(registry, id); }

// Two passes, so that a matching name late in the list beats a matching description early in it.
// The result points into the caller's vector.
const GraphNode* matchSource(const std::vector<GraphNode>& sources, const std::string& name) {
    for (const GraphNode& s : sources) {
        if (s.name == name) return &s;
    }
    for (const GraphNode& s : sources) {
        if (s.description == name) return &s;
    }
    return nullptr;
}

std::string listSources(const std::vector<GraphNode>& sources, const std::string& defaultName) {
    std::string text;
    for (const GraphNode& s : sources) {
        text += (s.name == defaultName ? "* " : "  ") + s.name;
        if (!s.description.empty() && s.description != s.name) text += "  (" + s.description + ")";
        text += '\n';
    }
    return text.empty() ? "  (none)\n" : text;
}

}  // namespace control
