// libxml2 behind the small DOM of xml.h.
//
// Parsing is done on a private parser context with XML_PARSE_NONET only: no entity
// substitution, no DTD loading, no default attributes from a DTD, no size limits lifted.
// With those options libxml2 leaves external entities unloaded; as a second line the
// process-wide external entity loader refuses every resource, so nothing outside the given
// bytes can ever be read while a document is parsed. Entity references stay in the tree and
// expand when a text or an attribute is read; their total expansion is counted while the
// tree is built, and a document whose references would expand beyond a bound fails.
// Parser messages are collected by a structured handler installed for the calling thread
// around each parse (it also receives the reports that libxml2 makes without a context) and
// never reach stderr.
#include "xml/xml.h"

#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/datetime.h"
#include "platform/files.h"

namespace q2 {
namespace {

constexpr int kParseOptions = XML_PARSE_NONET;

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string S(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : ""; }

// Every external resource (entity, DTD) is refused.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
  return nullptr;
}

void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalEntity);
  });
}

std::string TrimMessage(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Keeps the first error of level error or fatal.
struct tErrorSink {
  std::string first;
};

// A parser's message on one line (some hold a line break before their details, "Input is
// not proper UTF-8, indicate encoding !\nBytes: 0xCF 0xF0"), with the line of the input where
// the parser stopped: the message alone does not say where in a file to look.
std::string OneLineMessage(const xmlError& error) {
  std::string s = TrimMessage(error.message);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (error.line > 0) {
    s += " (line " + std::to_string(error.line) + ")";
  }
  return s;
}

void CollectError(void* data, xmlErrorPtr error) {
  auto* sink = static_cast<tErrorSink*>(data);
  if (sink == nullptr || error == nullptr || error->level < XML_ERR_ERROR) return;
  if (sink->first.empty()) sink->first = OneLineMessage(*error);
}

void IgnoreGeneric(void*, const char*, ...) {}

// Routes the calling thread's libxml2 error reporting into a sink for one scope.
class tThreadErrorScope final {
 public:
  explicit tThreadErrorScope(tErrorSink* sink)
      : prevStructured_(xmlStructuredError),
        prevStructuredCtx_(xmlStructuredErrorContext),
        prevGeneric_(xmlGenericError),
        prevGenericCtx_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(sink, CollectError);
    xmlSetGenericErrorFunc(nullptr, IgnoreGeneric);
  }
  ~tThreadErrorScope() {
    xmlSetStructuredErrorFunc(prevStructuredCtx_, prevStructured_);
    xmlSetGenericErrorFunc(prevGenericCtx_, prevGeneric_);
  }
  tThreadErrorScope(const tThreadErrorScope&) = delete;
  tThreadErrorScope& operator=(const tThreadErrorScope&) = delete;

 private:
  xmlStructuredErrorFunc prevStructured_;
  void* prevStructuredCtx_;
  xmlGenericErrorFunc prevGeneric_;
  void* prevGenericCtx_;
};

struct tCtxtDeleter {
  void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};

// libxml2 stops nested entities that multiply, not many references to one large entity:
// 1,000 references to a 100 KB entity in a 103 KB document would read as 100 MB, and as an
// attribute value be put together in quadratic time. Neither order files nor answers
// declare entities; this bound leaves room for any use of them.
constexpr uint64_t kMaxEntityExpansionBytes = 10000000;

// The bytes that references to entities expand to in one load, counted against the bound.
struct tExpansionCount {
  uint64_t total = 0;
  bool exceeded = false;
  std::unordered_map<const xmlEntity*, uint64_t> sizes;  // expanded size of each entity
};

// The expanded size of an entity: its replacement text with every reference to a declared
// entity counted as that entity's expanded size; beyond the bound, the bound + 1.
uint64_t ExpandedSize(xmlDocPtr doc, const xmlEntity* entity, tExpansionCount& count, int depth) {
  if (entity == nullptr || entity->content == nullptr) return 0;
  if (const auto known = count.sizes.find(entity); known != count.sizes.end()) {
    return known->second;
  }
  // libxml2 refuses loops; a chain this deep is counted as too large.
  if (depth > 40) return kMaxEntityExpansionBytes + 1;
  const std::string text = S(entity->content);
  uint64_t size = 0;
  for (size_t i = 0; i < text.size() && size <= kMaxEntityExpansionBytes; ++i) {
    const size_t end = text[i] == '&' ? text.find(';', i + 1) : std::string::npos;
    xmlEntityPtr inner = nullptr;
    if (end != std::string::npos && end > i + 1 && text[i + 1] != '#') {
      inner = xmlGetDocEntity(doc, X(text.substr(i + 1, end - i - 1)));
    }
    if (inner == nullptr) {
      ++size;
      continue;
    }
    size += ExpandedSize(doc, inner, count, depth + 1);
    i = end;
  }
  size = std::min<uint64_t>(size, kMaxEntityExpansionBytes + 1);
  count.sizes.emplace(entity, size);
  return size;
}

// The state of a load, reached from the SAX callbacks through the context's _private
// field. The callbacks build the tree with libxml2's own SAX2 handlers and only add the
// counting of expansions and the calls to the observer, so the tree and the failures stay
// the same.
struct tObservedLoad {
  tXmlLoadObserver* observer;
  std::vector<xmlNodePtr> open;  // the elements whose end tag is still to come (observed)
  tExpansionCount expansion;
};

// Counts a reference to entity `name`; stops the parse when the bound is passed.
void CountReference(xmlParserCtxtPtr ctxt, tObservedLoad* load, const xmlChar* name) {
  tExpansionCount& count = load->expansion;
  if (count.exceeded || ctxt->myDoc == nullptr) return;
  count.total += ExpandedSize(ctxt->myDoc, xmlGetDocEntity(ctxt->myDoc, name), count, 0);
  if (count.total > kMaxEntityExpansionBytes) {
    count.exceeded = true;
    xmlStopParser(ctxt);
  }
}

void ObservedStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                          const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                          int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* load = static_cast<tObservedLoad*>(ctxt->_private);
  xmlNodePtr parent = ctxt->node;
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                        nbDefaulted, attributes);
  // Null when no element was made (the parse is failing).
  xmlNodePtr element = ctxt->node != parent ? ctxt->node : nullptr;
  if (load->observer != nullptr) load->open.push_back(element);
  if (element == nullptr) return;
  // References in attribute values stay as reference nodes below the attribute.
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
    for (xmlNodePtr c = a->children; c != nullptr; c = c->next) {
      if (c->type == XML_ENTITY_REF_NODE) CountReference(ctxt, load, c->name);
    }
  }
}

void CountedReference(void* ctx, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlSAX2Reference(ctx, name);
  CountReference(ctxt, static_cast<tObservedLoad*>(ctxt->_private), name);
}

void ObservedEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                        const xmlChar* uri) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* load = static_cast<tObservedLoad*>(ctxt->_private);
  xmlNodePtr element = nullptr;
  if (!load->open.empty()) {
    element = load->open.back();
    load->open.pop_back();
  }
  const bool current = element != nullptr && element == ctxt->node;
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  if (current) {
    load->observer->ElementDone(tXmlNode(element), static_cast<int>(load->open.size()) + 1);
  }
}

// Qualified name of an element or attribute ("prefix:local" or "local").
std::string QName(const xmlChar* name, const xmlNs* ns) {
  std::string n = S(name);
  if (ns != nullptr && ns->prefix != nullptr) return S(ns->prefix) + ":" + n;
  return n;
}

bool IsElementNamed(const xmlNode* n, const std::string& name) {
  return n->type == XML_ELEMENT_NODE && QName(n->name, n->ns) == name;
}

// The attribute node itself, ignoring defaults that a DTD might declare.
xmlAttrPtr FindAttr(const xmlNode* node, const std::string& name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    if (QName(a->name, a->ns) == name) return a;
  }
  return nullptr;
}

// A run of 1..9 decimal digits starting at text[pos]; advances pos.
bool ReadDigits(const std::string& text, size_t& pos, int& value) {
  size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start && !(pos < text.size() && text[pos] >= '0' && text[pos] <= '9');
}

}  // namespace

bool TryParseXmlInt(const std::string& text, int32_t* value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size()) return false;
  int64_t v = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  if (value != nullptr) *value = static_cast<int32_t>(v);
  return true;
}

bool TryParseXmlDateTime(const std::string& text, double* value) {
  static constexpr char kSeparators[] = {'-', '-', 'T', ':', ':'};
  int parts[6] = {};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (!ReadDigits(text, pos, parts[i])) return false;
    if (i < 5) {
      if (pos >= text.size() || text[pos] != kSeparators[i]) return false;
      ++pos;
    }
  }
  if (pos != text.size()) return false;
  tDateTimeFields f;
  f.year = parts[0];
  f.month = parts[1];
  f.day = parts[2];
  f.hour = parts[3];
  f.minute = parts[4];
  f.second = parts[5];
  f.millisecond = 0;
  double v = 0;
  if (!TryEncodeDateTime(f, &v)) return false;
  if (value != nullptr) *value = v;
  return true;
}

std::string FormatXmlDateTime(double value) {
  tDateTimeFields f = DecodeDateTime(value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return buf;
}

// ---------------------------------------------------------------------------------------
// tXmlNode

std::string tXmlNode::Name() const {
  if (node_ == nullptr) return "";
  switch (node_->type) {
    case XML_ELEMENT_NODE:
      return QName(node_->name, node_->ns);
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    case XML_DOCUMENT_NODE:
      return "#document";
    default:
      return S(node_->name);
  }
}

bool tXmlNode::IsElement() const { return node_ != nullptr && node_->type == XML_ELEMENT_NODE; }

tXmlNode tXmlNode::Child(const std::string& name) const {
  if (node_ == nullptr) return tXmlNode();
  for (xmlNodePtr c = node_->children; c != nullptr; c = c->next) {
    if (IsElementNamed(c, name)) return tXmlNode(c);
  }
  return tXmlNode();
}

tXmlNode tXmlNode::Path(const std::string& path) const {
  tXmlNode cur = *this;
  size_t start = 0;
  while (cur) {
    size_t end = path.find('\\', start);
    cur = cur.Child(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return cur;
}

std::vector<tXmlNode> tXmlNode::Children(const std::string& name) const {
  std::vector<tXmlNode> out;
  if (node_ == nullptr) return out;
  for (xmlNodePtr c = node_->children; c != nullptr; c = c->next) {
    if (IsElementNamed(c, name)) out.emplace_back(c);
  }
  return out;
}

std::vector<tXmlNode> tXmlNode::ChildNodes() const {
  std::vector<tXmlNode> out;
  if (node_ == nullptr) return out;
  for (xmlNodePtr c = node_->children; c != nullptr; c = c->next) out.emplace_back(c);
  return out;
}

std::string tXmlNode::Text() const {
  if (node_ == nullptr) return "";
  xmlChar* content = xmlNodeGetContent(node_);
  std::string s = S(content);
  xmlFree(content);
  return s;
}

bool tXmlNode::HasAttr(const std::string& name) const { return FindAttr(node_, name) != nullptr; }

std::string tXmlNode::Attr(const std::string& name, const std::string& def) const {
  xmlAttrPtr a = FindAttr(node_, name);
  if (a == nullptr) return def;
  xmlChar* v = xmlNodeListGetString(node_->doc, a->children, 1);
  std::string s = S(v);
  xmlFree(v);
  return s;
}

int32_t tXmlNode::IntAttr(const std::string& name, int32_t def) const {
  if (!HasAttr(name)) return def;
  std::string text = Attr(name);
  int32_t v = 0;
  if (!TryParseXmlInt(text, &v)) {
    throw std::runtime_error("''" + text + "'' is not a valid integer value");
  }
  return v;
}

double tXmlNode::DateTimeAttr(const std::string& name, double def) const {
  if (!HasAttr(name)) return def;
  std::string text = Attr(name);
  double v = 0;
  if (!TryParseXmlDateTime(text, &v)) {
    throw std::runtime_error("''" + text + "'' is not a valid date and time");
  }
  return v;
}

tXmlNode tXmlNode::Parent() const {
  return node_ == nullptr ? tXmlNode() : tXmlNode(node_->parent);
}

tXmlNode tXmlNode::PreviousSibling() const {
  return node_ == nullptr ? tXmlNode() : tXmlNode(node_->prev);
}

void tXmlNode::Discard() {
  if (node_ == nullptr) return;
  xmlUnlinkNode(node_);
  xmlFreeNode(node_);
  node_ = nullptr;
}

tXmlNode tXmlNode::AppendChild(const std::string& name) {
  if (node_ == nullptr) throw std::runtime_error("xml: AppendChild on a null node");
  xmlNodePtr child = xmlNewDocNode(node_->doc, nullptr, X(name), nullptr);
  if (child == nullptr) throw std::bad_alloc();
  if (xmlAddChild(node_, child) == nullptr) {
    xmlFreeNode(child);
    throw std::runtime_error("xml: cannot append element " + name);
  }
  return tXmlNode(child);
}

void tXmlNode::SetAttr(const std::string& name, const std::string& value) {
  if (node_ == nullptr) throw std::runtime_error("xml: SetAttr on a null node");
  // xmlSetProp stores the value as plain text; the serialiser escapes it.
  if (xmlSetProp(node_, X(name), X(value)) == nullptr) {
    throw std::runtime_error("xml: cannot set attribute " + name);
  }
}

void tXmlNode::SetText(const std::string& text) {
  if (node_ == nullptr) throw std::runtime_error("xml: SetText on a null node");
  xmlNodeSetContent(node_, nullptr);  // drops the children
  xmlNodePtr t = xmlNewDocTextLen(node_->doc, X(text), static_cast<int>(text.size()));
  if (t == nullptr) throw std::bad_alloc();
  xmlAddChild(node_, t);
}

// ---------------------------------------------------------------------------------------
// tXmlDocument

tXmlDocument::~tXmlDocument() { Clear(); }

tXmlDocument::tXmlDocument(tXmlDocument&& other) noexcept : doc_(other.doc_) {
  other.doc_ = nullptr;
}

tXmlDocument& tXmlDocument::operator=(tXmlDocument&& other) noexcept {
  if (this != &other) {
    Clear();
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

void tXmlDocument::Clear() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
  doc_ = nullptr;
}

void tXmlDocument::LoadFromFile(const std::string& path) { LoadFromFile(path, nullptr); }

void tXmlDocument::LoadFromMemory(const void* data, size_t size) {
  LoadFromMemory(data, size, nullptr);
}

void tXmlDocument::LoadFromFile(const std::string& path, tXmlLoadObserver* observer) {
  Clear();
  std::string bytes = ReadFileBytes(path);
  LoadFromMemory(bytes.data(), bytes.size(), observer);
}

void tXmlDocument::LoadFromMemory(const void* data, size_t size, tXmlLoadObserver* observer) {
  Clear();
  InitLibxml();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("xml: document too large");
  }
  std::unique_ptr<xmlParserCtxt, tCtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  tObservedLoad load{observer, {}, {}};
  ctxt->_private = &load;
  ctxt->sax->startElementNs = ObservedStartElement;
  ctxt->sax->reference = CountedReference;
  if (observer != nullptr) ctxt->sax->endElementNs = ObservedEndElement;
  tErrorSink sink;
  xmlDocPtr doc = nullptr;
  {
    // The context's own SAX handlers stay in place: with a structured handler set for the
    // thread, libxml2 reports every parser, encoding and I/O error of this parse to it.
    tThreadErrorScope scope(&sink);
    static const char kEmpty[1] = {0};
    doc = xmlCtxtReadMemory(ctxt.get(), size > 0 ? static_cast<const char*>(data) : kEmpty,
                            static_cast<int>(size), nullptr, nullptr, kParseOptions);
  }
  if (doc == nullptr || !ctxt->wellFormed || load.expansion.exceeded) {
    if (doc != nullptr) xmlFreeDoc(doc);
    std::string message = load.expansion.exceeded
                              ? "xml: entity references expand to more than " +
                                    std::to_string(kMaxEntityExpansionBytes) + " bytes"
                              : sink.first;
    if (message.empty()) {
      xmlErrorPtr last = xmlCtxtGetLastError(ctxt.get());
      if (last != nullptr) message = OneLineMessage(*last);
    }
    if (message.empty()) message = "Document is empty";
    throw std::runtime_error(message);
  }
  doc_ = doc;
}

tXmlNode tXmlDocument::CreateNew(const std::string& rootName) {
  Clear();
  InitLibxml();
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  if (doc == nullptr) throw std::bad_alloc();
  doc->encoding = xmlStrdup(X("UTF-8"));
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, X(rootName), nullptr);
  if (root == nullptr) {
    xmlFreeDoc(doc);
    throw std::bad_alloc();
  }
  xmlDocSetRootElement(doc, root);
  doc_ = doc;
  return tXmlNode(root);
}

tXmlNode tXmlDocument::Root() const {
  if (doc_ == nullptr) return tXmlNode();
  return tXmlNode(xmlDocGetRootElement(doc_));
}

tXmlNode tXmlDocument::TopElement(const std::string& name) const {
  if (doc_ == nullptr) return tXmlNode();
  for (xmlNodePtr c = doc_->children; c != nullptr; c = c->next) {
    if (IsElementNamed(c, name)) return tXmlNode(c);
  }
  return tXmlNode();
}

std::string tXmlDocument::DeclaredEncoding() const {
  if (doc_ == nullptr) return "";
  return S(doc_->encoding);
}

std::string tXmlDocument::SaveToString() const {
  if (doc_ == nullptr) throw std::runtime_error("xml: the document is empty");
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc_, &mem, &size, "UTF-8", 1);
  if (mem == nullptr) throw std::runtime_error("xml: the document cannot be serialised");
  std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return out;
}

void tXmlDocument::SaveToFile(const std::string& path) const {
  WriteFileBytes(path, SaveToString());
}

}  // namespace q2
