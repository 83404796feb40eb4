// Classes (process-wide), the request's object store, properties,
// exceptions and resources.
#include <stdio.h>

#include <string>
#include <vector>

#include "engine_internal.h"

namespace {

HashTable gClassTable;
bool gClassesReady = false;
zend_class_entry *gDefaultException = nullptr;
std::vector<std::string> gResourceTypes;

// Declared defaults are persistent scalars.
void freeDefault(void *pData) {
  zval *z = *static_cast<zval **>(pData);
  if (Z_TYPE_P(z) == IS_STRING) free(Z_STRVAL_P(z));
  free(z);
}

void freePropertyInfo(void *pData) {
  zend_property_info *info = static_cast<zend_property_info *>(pData);
  free(const_cast<char *>(info->name));
}

void freeClass(void *pData) {
  zend_class_entry *ce = *static_cast<zend_class_entry **>(pData);
  zend_hash_destroy(&ce->function_table);
  zend_hash_destroy(&ce->default_properties);
  zend_hash_destroy(&ce->properties_info);
  free(const_cast<char *>(ce->name));
  free(ce);
}

zend_object_store_bucket *bucketOf(zend_object_handle handle) {
  zend_objects_store *store = &EG(objects_store);
  if (handle == 0 || handle >= store->top || !store->object_buckets) return nullptr;
  zend_object_store_bucket *b = &store->object_buckets[handle];
  return b->valid ? b : nullptr;
}

zend_object *objectOf(const zval *object) {
  if (!object || Z_TYPE_P(object) != IS_OBJECT) return nullptr;
  zend_object_store_bucket *b = bucketOf(Z_OBJ_HANDLE_P(object));
  return b ? b->object : nullptr;
}

void stdAddRef(zval *object) { zend_objects_store_add_ref(object); }
void stdDelRef(zval *object) { zend_objects_store_del_ref(object); }

// The declaration of a property as the object's class sees it: its own or
// an ancestor's.
const zend_property_info *findPropertyInfo(zend_class_entry *ce, const char *name, int name_length) {
  for (zend_class_entry *c = ce; c; c = c->parent) {
    zend_property_info *info;
    if (zend_hash_find(&c->properties_info, name, static_cast<zend_uint>(name_length) + 1,
                       reinterpret_cast<void **>(&info)) == SUCCESS) {
      return info;
    }
  }
  return nullptr;
}

bool related(const zend_class_entry *a, const zend_class_entry *b) {
  return instanceof_function(a, b) || instanceof_function(b, a);
}

bool visibleFrom(const zend_property_info *info, const zend_class_entry *scope) {
  if (info->flags & ZEND_ACC_PRIVATE) return scope == info->ce;
  if (info->flags & ZEND_ACC_PROTECTED) return scope && related(scope, info->ce);
  return true;
}

const char *visibilityName(const zend_property_info *info) {
  return (info->flags & ZEND_ACC_PRIVATE) ? "private" : "protected";
}

// The key a property has in the object's table when it may be used from
// the current scope (EG(scope)); NULL when it may not. *length excludes the
// NUL.
const char *accessibleKey(zend_object *obj, const char *name, int name_length, int *length, bool silent) {
  const zend_property_info *info = findPropertyInfo(obj->ce, name, name_length);
  if (!info) {
    *length = name_length;
    return name;
  }
  if (!visibleFrom(info, EG(scope))) {
    if (!silent) {
      zend_error(E_ERROR, "Cannot access %s property %s::$%s", visibilityName(info), obj->ce->name, name);
    }
    return nullptr;
  }
  *length = info->name_length;
  return info->name;
}

zval *stdReadProperty(zval *object, const char *name, int name_length, zend_bool silent) {
  zend_object *obj = objectOf(object);
  if (!obj) {
    if (!silent) zend_error(E_NOTICE, "Trying to get property of non-object");
    return EG(uninitialized_zval_ptr);
  }
  int keyLength;
  const char *key = accessibleKey(obj, name, name_length, &keyLength, silent);
  if (!key) return EG(uninitialized_zval_ptr);
  zval **found;
  if (zend_hash_find(obj->properties, key, static_cast<zend_uint>(keyLength) + 1,
                     reinterpret_cast<void **>(&found)) == SUCCESS) {
    return *found;
  }
  if (!silent) zend_error(E_NOTICE, "Undefined property: %s::$%s", obj->ce->name, name);
  return EG(uninitialized_zval_ptr);
}

// Every class from the root down puts its declared defaults into a new
// object, so a subclass's own declaration comes last.
void copyDefaults(zend_class_entry *ce, HashTable *properties) {
  if (!ce) return;
  copyDefaults(ce->parent, properties);
  for (Bucket *p = ce->default_properties.pListHead; p; p = p->pListNext) {
    zval *source = *static_cast<zval **>(p->pData);
    zval *copy;
    ALLOC_ZVAL(copy);
    ZVAL_COPY_VALUE(copy, source);
    zval_copy_ctor(copy);
    Z_SET_REFCOUNT_P(copy, 1);
    Z_UNSET_ISREF_P(copy);
    zend_hash_quick_update(properties, p->arKey, p->nKeyLength, p->h, &copy, sizeof(zval *), nullptr);
  }
}

// A destructor runs once per object, while the object is alive; an
// exception pending around it is kept aside, as the engine does.
void callDestructor(zend_object_handle handle) {
  zend_object_store_bucket *b = bucketOf(handle);
  if (!b || b->destructor_called || !EG(active) || !standin::requestActive()) return;
  b->destructor_called = 1;
  zend_function *dtor = standin::findMethod(b->object->ce, "__destruct", 10);
  if (!dtor) return;
  zval *self;
  ALLOC_INIT_ZVAL(self);
  Z_TYPE_P(self) = IS_OBJECT;
  Z_OBJ_HANDLE_P(self) = handle;
  Z_OBJ_HT_P(self) = &std_object_handlers;
  b->refcount++;
  zval *pending = EG(exception);
  EG(exception) = nullptr;
  zval *retval = nullptr;
  standin::callMethod(dtor, self, &retval);
  if (retval) zval_ptr_dtor(&retval);
  if (pending) {
    if (EG(exception)) {
      zend_update_property(zend_exception_get_default(), EG(exception), "previous", 8, pending);
      zval_ptr_dtor(&pending);
    } else {
      EG(exception) = pending;
    }
  }
  zval_ptr_dtor(&self);
}

zend_class_entry *stdGetClassEntry(const zval *object) {
  zend_object *obj = objectOf(object);
  return obj ? obj->ce : nullptr;
}

HashTable *stdGetProperties(zval *object) {
  zend_object *obj = objectOf(object);
  return obj ? obj->properties : nullptr;
}

}  // namespace

extern "C" {

const zend_object_handlers std_object_handlers = {stdAddRef, stdDelRef, stdReadProperty, stdGetClassEntry,
                                                  stdGetProperties};

int zend_lookup_class(const char *name, int name_length, zend_class_entry ***ce) {
  if (!gClassesReady || name_length <= 0) return FAILURE;
  char *lower = static_cast<char *>(__zend_malloc(static_cast<size_t>(name_length) + 1));
  zend_str_tolower_copy(lower, name, static_cast<unsigned int>(name_length));
  int result = zend_hash_find(&gClassTable, lower, static_cast<zend_uint>(name_length) + 1,
                              reinterpret_cast<void **>(ce));
  standin::heldFree(lower);
  return result;
}

zend_class_entry *zend_fetch_class(const char *class_name, zend_uint class_name_len, int fetch_type) {
  zend_class_entry **ce;
  if (zend_lookup_class(class_name, static_cast<int>(class_name_len), &ce) == SUCCESS) return *ce;
  if (!(fetch_type & ZEND_FETCH_CLASS_SILENT)) zend_error(E_ERROR, "Class '%s' not found", class_name);
  return nullptr;
}

zend_class_entry *zend_register_internal_class_ex(zend_class_entry *class_entry, zend_class_entry *parent_ce,
                                                  const char *parent_name) {
  zend_class_entry *parent = parent_ce;
  if (!parent && parent_name) parent = standin::lookupClass(parent_name, strlen(parent_name));
  zend_class_entry *ce = standin::declareClass(class_entry->name, parent);
  ce->type = ZEND_INTERNAL_CLASS;
  return ce;
}

zend_bool instanceof_function(const zend_class_entry *instance_ce, const zend_class_entry *ce) {
  for (const zend_class_entry *c = instance_ce; c; c = c->parent) {
    if (c == ce) return 1;
  }
  return 0;
}

zend_class_entry *zend_get_class_entry(const zval *zobject) {
  if (Z_TYPE_P(zobject) != IS_OBJECT || !Z_OBJ_HT_P(zobject) || !Z_OBJ_HT_P(zobject)->get_class_entry) {
    return nullptr;
  }
  return Z_OBJ_HT_P(zobject)->get_class_entry(zobject);
}

int zend_get_object_classname(const zval *object, const char **class_name, zend_uint *class_name_len) {
  zend_class_entry *ce = zend_get_class_entry(object);
  if (!ce) return FAILURE;
  *class_name = ce->name;
  *class_name_len = ce->name_length;
  return SUCCESS;
}

zend_class_entry *zend_exception_get_default(void) { return gDefaultException; }

int object_init_ex(zval *arg, zend_class_entry *ce) {
  zend_objects_store *store = &EG(objects_store);
  zend_object_handle handle;
  if (store->free_list_head) {
    handle = store->free_list_head;
    store->free_list_head = store->object_buckets[handle].next_free;
  } else {
    if (store->top >= store->size) {
      zend_uint newSize = store->size ? store->size * 2 : 32;
      store->object_buckets = static_cast<zend_object_store_bucket *>(
          erealloc(store->object_buckets, newSize * sizeof(zend_object_store_bucket)));
      memset(store->object_buckets + store->size, 0, (newSize - store->size) * sizeof(zend_object_store_bucket));
      store->size = newSize;
    }
    handle = store->top++;
  }
  zend_object *obj = static_cast<zend_object *>(emalloc(sizeof(zend_object)));
  obj->ce = ce;
  obj->properties = static_cast<HashTable *>(emalloc(sizeof(HashTable)));
  zend_hash_init(obj->properties, 8, nullptr, ZVAL_PTR_DTOR, 0);
  copyDefaults(ce, obj->properties);
  zend_object_store_bucket *b = &store->object_buckets[handle];
  b->valid = 1;
  b->refcount = 1;
  b->object = obj;
  b->next_free = 0;
  b->destructor_called = 0;

  Z_TYPE_P(arg) = IS_OBJECT;
  Z_OBJ_HANDLE_P(arg) = handle;
  Z_OBJ_HT_P(arg) = &std_object_handlers;
  return SUCCESS;
}

int _object_init(zval *arg) {
  zend_class_entry **ce;
  if (zend_lookup_class("stdClass", 8, &ce) != SUCCESS) return FAILURE;
  return object_init_ex(arg, *ce);
}

void *zend_object_store_get_object_by_handle(zend_object_handle handle) {
  zend_object_store_bucket *b = bucketOf(handle);
  return b ? b->object : nullptr;
}

void *zend_object_store_get_object(const zval *object) { return objectOf(object); }

void zend_objects_store_add_ref(zval *object) {
  zend_object_store_bucket *b = bucketOf(Z_OBJ_HANDLE_P(object));
  if (b) b->refcount++;
}

void zend_objects_store_del_ref(zval *object) { zend_objects_store_del_ref_by_handle(Z_OBJ_HANDLE_P(object)); }

void zend_objects_store_del_ref_by_handle(zend_object_handle handle) {
  zend_object_store_bucket *b = bucketOf(handle);
  if (!b) return;
  if (b->refcount == 1 && !b->destructor_called) {
    // The last reference goes: the destructor runs first, and the object
    // lives on if it stored a reference to itself somewhere.
    callDestructor(handle);
    b = bucketOf(handle);
    if (!b) return;
  }
  if (--b->refcount > 0) return;
  zend_object *obj = b->object;
  b->valid = 0;
  b->object = nullptr;
  b->next_free = EG(objects_store).free_list_head;
  EG(objects_store).free_list_head = handle;
  zend_hash_destroy(obj->properties);
  efree(obj->properties);
  efree(obj);
}

// Both run with the given scope as the engine's current scope, as code of
// that class would.
zval *zend_read_property(zend_class_entry *scope, zval *object, const char *name, int name_length,
                         zend_bool silent) {
  zend_class_entry *saved = EG(scope);
  EG(scope) = scope;
  zval *value = Z_TYPE_P(object) == IS_OBJECT && Z_OBJ_HT_P(object)
                    ? Z_OBJ_HT_P(object)->read_property(object, name, name_length, silent)
                    : stdReadProperty(object, name, name_length, silent);
  EG(scope) = saved;
  return value;
}

void zend_update_property(zend_class_entry *scope, zval *object, const char *name, int name_length, zval *value) {
  zend_object *obj = objectOf(object);
  if (!obj) return;
  zend_class_entry *saved = EG(scope);
  EG(scope) = scope;
  int keyLength;
  const char *key = accessibleKey(obj, name, name_length, &keyLength, false);
  EG(scope) = saved;
  if (!key) return;
  Z_ADDREF_P(value);
  // Replaced in place, the old value released last: its destructor may
  // use this very object.
  zval **slot;
  if (zend_hash_find(obj->properties, key, static_cast<zend_uint>(keyLength) + 1,
                     reinterpret_cast<void **>(&slot)) == SUCCESS) {
    zval *old = *slot;
    *slot = value;
    zval_ptr_dtor(&old);
    return;
  }
  zend_hash_update(obj->properties, key, static_cast<zend_uint>(keyLength) + 1, &value, sizeof(zval *), nullptr);
}

int zend_mangle_property_name(char **dest, int *dest_length, const char *src1, int src1_length, const char *src2,
                              int src2_length, int internal) {
  int length = 1 + src1_length + 1 + src2_length;
  char *key = static_cast<char *>(internal ? __zend_malloc(static_cast<size_t>(length) + 1)
                                           : emalloc(static_cast<size_t>(length) + 1));
  key[0] = '\0';
  memcpy(key + 1, src1, static_cast<size_t>(src1_length));
  key[1 + src1_length] = '\0';
  memcpy(key + 2 + src1_length, src2, static_cast<size_t>(src2_length));
  key[length] = '\0';
  *dest = key;
  *dest_length = length;
  return SUCCESS;
}

int zend_unmangle_property_name(const char *mangled_property, int mangled_property_len, const char **class_name,
                                const char **prop_name) {
  *class_name = nullptr;
  if (mangled_property_len <= 0 || mangled_property[0] != '\0') {
    *prop_name = mangled_property;
    return SUCCESS;
  }
  if (mangled_property_len < 3 || mangled_property[1] == '\0') {
    *prop_name = mangled_property;
    return FAILURE;
  }
  size_t classLength = strnlen(mangled_property + 1, static_cast<size_t>(mangled_property_len) - 1);
  if (static_cast<int>(classLength) >= mangled_property_len - 2) {
    *prop_name = mangled_property;
    return FAILURE;
  }
  *class_name = mangled_property + 1;
  *prop_name = mangled_property + 1 + classLength + 1;
  return SUCCESS;
}

int zend_declare_property(zend_class_entry *ce, const char *name, int name_length, zval *property,
                          int access_type) {
  if (!(access_type & (ZEND_ACC_PUBLIC | ZEND_ACC_PROTECTED | ZEND_ACC_PRIVATE))) access_type |= ZEND_ACC_PUBLIC;
  zend_property_info info;
  info.flags = static_cast<zend_uint>(access_type);
  info.ce = ce;
  char *key;
  int keyLength;
  if (access_type & ZEND_ACC_PRIVATE) {
    zend_mangle_property_name(&key, &keyLength, ce->name, static_cast<int>(ce->name_length), name, name_length, 1);
  } else if (access_type & ZEND_ACC_PROTECTED) {
    zend_mangle_property_name(&key, &keyLength, "*", 1, name, name_length, 1);
  } else {
    key = static_cast<char *>(__zend_malloc(static_cast<size_t>(name_length) + 1));
    memcpy(key, name, static_cast<size_t>(name_length));
    key[name_length] = '\0';
    keyLength = name_length;
  }
  info.name = key;
  info.name_length = keyLength;
  info.h = zend_hash_func(key, static_cast<zend_uint>(keyLength) + 1);
  zend_hash_update(&ce->properties_info, name, static_cast<zend_uint>(name_length) + 1, &info, sizeof(info),
                   nullptr);
  if (!property) {
    property = static_cast<zval *>(__zend_malloc(sizeof(zval)));
    INIT_PZVAL(property);
    ZVAL_NULL(property);
  }
  zend_hash_quick_update(&ce->default_properties, key, static_cast<zend_uint>(keyLength) + 1, info.h, &property,
                         sizeof(zval *), nullptr);
  return SUCCESS;
}

int zend_declare_property_null(zend_class_entry *ce, const char *name, int name_length, int access_type) {
  return zend_declare_property(ce, name, name_length, nullptr, access_type);
}

int zend_declare_property_long(zend_class_entry *ce, const char *name, int name_length, long value,
                               int access_type) {
  zval *property = static_cast<zval *>(__zend_malloc(sizeof(zval)));
  INIT_PZVAL(property);
  ZVAL_LONG(property, value);
  return zend_declare_property(ce, name, name_length, property, access_type);
}

int zend_declare_property_string(zend_class_entry *ce, const char *name, int name_length, const char *value,
                                 int access_type) {
  zval *property = static_cast<zval *>(__zend_malloc(sizeof(zval)));
  INIT_PZVAL(property);
  size_t length = strlen(value);
  char *copy = static_cast<char *>(__zend_malloc(length + 1));
  memcpy(copy, value, length + 1);
  Z_TYPE_P(property) = IS_STRING;
  Z_STRVAL_P(property) = copy;
  Z_STRLEN_P(property) = static_cast<int>(length);
  return zend_declare_property(ce, name, name_length, property, access_type);
}

void zend_update_property_null(zend_class_entry *scope, zval *object, const char *name, int name_length) {
  zval *v;
  ALLOC_INIT_ZVAL(v);
  zend_update_property(scope, object, name, name_length, v);
  zval_ptr_dtor(&v);
}

void zend_update_property_long(zend_class_entry *scope, zval *object, const char *name, int name_length,
                               long value) {
  zval *v;
  ALLOC_INIT_ZVAL(v);
  ZVAL_LONG(v, value);
  zend_update_property(scope, object, name, name_length, v);
  zval_ptr_dtor(&v);
}

void zend_update_property_string(zend_class_entry *scope, zval *object, const char *name, int name_length,
                                 const char *value) {
  zend_update_property_stringl(scope, object, name, name_length, value, static_cast<int>(strlen(value)));
}

void zend_update_property_stringl(zend_class_entry *scope, zval *object, const char *name, int name_length,
                                  const char *value, int value_len) {
  zval *v;
  ALLOC_INIT_ZVAL(v);
  ZVAL_STRINGL(v, value, value_len, 1);
  zend_update_property(scope, object, name, name_length, v);
  zval_ptr_dtor(&v);
}

zval *zend_throw_exception(zend_class_entry *exception_ce, const char *message, long code) {
  zend_class_entry *ce = exception_ce ? exception_ce : gDefaultException;
  zval *ex = standin::newException(ce, message ? message : "", code, zend_get_executed_filename(),
                                   static_cast<long>(zend_get_executed_lineno()));
  zend_throw_exception_object(ex);
  return ex;
}

void zend_throw_exception_object(zval *exception) {
  if (!exception || Z_TYPE_P(exception) != IS_OBJECT) {
    zend_error(E_ERROR, "Exception must be a valid exception object");
    return;
  }
  if (EG(exception)) {
    zval *previous = EG(exception);
    zend_update_property(gDefaultException, exception, "previous", 8, previous);
    zval_ptr_dtor(&previous);
  }
  EG(exception) = exception;
}

void zend_clear_exception(void) {
  if (!EG(exception)) return;
  zval *ex = EG(exception);
  EG(exception) = nullptr;
  zval_ptr_dtor(&ex);
}

int zend_register_list_destructors_ex(rsrc_dtor_func_t, rsrc_dtor_func_t, const char *type_name, int) {
  gResourceTypes.push_back(type_name ? type_name : "Unknown");
  return static_cast<int>(gResourceTypes.size());
}

int zend_fetch_list_dtor_id(const char *type_name) {
  for (size_t i = 0; i < gResourceTypes.size(); ++i) {
    if (gResourceTypes[i] == type_name) return static_cast<int>(i + 1);
  }
  return 0;
}

const char *zend_rsrc_list_get_rsrc_type(int resource) {
  zend_rsrc_list_entry *le;
  if (zend_hash_index_find(&EG(regular_list), static_cast<zend_ulong>(resource),
                           reinterpret_cast<void **>(&le)) != SUCCESS) {
    return nullptr;
  }
  if (le->type < 1 || static_cast<size_t>(le->type) > gResourceTypes.size()) return nullptr;
  return gResourceTypes[static_cast<size_t>(le->type - 1)].c_str();
}

int zend_list_insert(void *ptr, int type) {
  zend_rsrc_list_entry le;
  le.ptr = ptr;
  le.type = type;
  le.refcount = 1;
  int id = static_cast<int>(zend_hash_next_free_element(&EG(regular_list)));
  zend_hash_index_update(&EG(regular_list), static_cast<zend_ulong>(id), &le, sizeof(le), nullptr);
  return id;
}

void *_zend_list_find(int id, int *type) {
  zend_rsrc_list_entry *le;
  if (zend_hash_index_find(&EG(regular_list), static_cast<zend_ulong>(id), reinterpret_cast<void **>(&le)) !=
      SUCCESS) {
    if (type) *type = -1;
    return nullptr;
  }
  if (type) *type = le->type;
  return le->ptr;
}

int _zend_list_addref(int id) {
  zend_rsrc_list_entry *le;
  if (zend_hash_index_find(&EG(regular_list), static_cast<zend_ulong>(id), reinterpret_cast<void **>(&le)) !=
      SUCCESS) {
    return FAILURE;
  }
  le->refcount++;
  return SUCCESS;
}

int _zend_list_delete(int id) {
  zend_rsrc_list_entry *le;
  if (zend_hash_index_find(&EG(regular_list), static_cast<zend_ulong>(id), reinterpret_cast<void **>(&le)) !=
      SUCCESS) {
    return FAILURE;
  }
  if (--le->refcount <= 0) zend_hash_index_del(&EG(regular_list), static_cast<zend_ulong>(id));
  return SUCCESS;
}

}  // extern "C"

namespace standin {

void classesStartup() {
  if (gClassesReady) return;
  zend_hash_init(&gClassTable, 64, nullptr, freeClass, 1);
  gClassesReady = true;
  CG(class_table) = EG(class_table) = &gClassTable;
  declareClass("stdClass", nullptr)->type = ZEND_INTERNAL_CLASS;
  gDefaultException = declareClass("Exception", nullptr);
  gDefaultException->type = ZEND_INTERNAL_CLASS;
  zend_declare_property_string(gDefaultException, "message", 7, "", ZEND_ACC_PROTECTED);
  zend_declare_property_long(gDefaultException, "code", 4, 0, ZEND_ACC_PROTECTED);
  zend_declare_property_string(gDefaultException, "file", 4, "", ZEND_ACC_PROTECTED);
  zend_declare_property_long(gDefaultException, "line", 4, 0, ZEND_ACC_PROTECTED);
  zend_declare_property_null(gDefaultException, "previous", 8, ZEND_ACC_PRIVATE);
  declareClass("ErrorException", gDefaultException)->type = ZEND_INTERNAL_CLASS;
  zend_class_entry *logic = declareClass("LogicException", gDefaultException);
  logic->type = ZEND_INTERNAL_CLASS;
  declareClass("InvalidArgumentException", logic)->type = ZEND_INTERNAL_CLASS;
  declareClass("RuntimeException", gDefaultException)->type = ZEND_INTERNAL_CLASS;
}

void classesShutdown() {
  if (!gClassesReady) return;
  zend_hash_destroy(&gClassTable);
  gClassesReady = false;
  gDefaultException = nullptr;
  CG(class_table) = EG(class_table) = nullptr;
  gResourceTypes.clear();
}

void objectsRequestStartup() {
  memset(&EG(objects_store), 0, sizeof(EG(objects_store)));
  EG(objects_store).top = 1;  // handle 0 means "no object"
  zend_hash_init(&EG(regular_list), 8, nullptr, nullptr, 0);
  EG(regular_list).nNextFreeElement = 1;  // resource number 0 means "no resource"
}

zend_class_entry *lookupClass(const char *name, size_t len) {
  zend_class_entry **ce;
  if (zend_lookup_class(name, static_cast<int>(len), &ce) == SUCCESS) return *ce;
  return nullptr;
}

zend_class_entry *declareClass(const char *name, zend_class_entry *parent) {
  size_t len = strlen(name);
  if (zend_class_entry *existing = lookupClass(name, len)) return existing;
  zend_class_entry *ce = static_cast<zend_class_entry *>(__zend_calloc(1, sizeof(zend_class_entry)));
  ce->type = ZEND_USER_CLASS;
  ce->name = strdup(name);
  ce->name_length = static_cast<zend_uint>(len);
  ce->parent = parent;
  ce->refcount = 1;
  zend_hash_init(&ce->function_table, 8, nullptr, nullptr, 1);
  zend_hash_init(&ce->default_properties, 8, nullptr, freeDefault, 1);
  zend_hash_init(&ce->properties_info, 8, nullptr, freePropertyInfo, 1);
  char *lower = static_cast<char *>(__zend_malloc(len + 1));
  zend_str_tolower_copy(lower, name, static_cast<unsigned int>(len));
  zend_hash_update(&gClassTable, lower, static_cast<zend_uint>(len) + 1, &ce, sizeof(ce), nullptr);
  heldFree(lower);
  return ce;
}

zend_class_entry *classForUse(const std::string &name, bool throwable) {
  if (zend_class_entry *ce = lookupClass(name.data(), name.size())) return ce;
  return declareClass(name.c_str(), throwable ? gDefaultException : nullptr);
}

zval *newException(zend_class_entry *ce, const char *message, long code, const char *file, long line) {
  zval *ex;
  ALLOC_INIT_ZVAL(ex);
  object_init_ex(ex, ce);
  zend_update_property_string(gDefaultException, ex, "message", 7, message);
  zend_update_property_long(gDefaultException, ex, "code", 4, code);
  zend_update_property_string(gDefaultException, ex, "file", 4, file ? file : "");
  zend_update_property_long(gDefaultException, ex, "line", 4, line);
  return ex;
}

void callAllDestructors() {
  for (zend_object_handle h = 1; h < EG(objects_store).top; ++h) {
    zend_object_store_bucket *b = bucketOf(h);
    if (b && !b->destructor_called) callDestructor(h);
  }
}

void markObjectsDestructed() {
  for (zend_object_handle h = 1; h < EG(objects_store).top; ++h) {
    if (zend_object_store_bucket *b = bucketOf(h)) b->destructor_called = 1;
  }
}

zend_function *findMethod(zend_class_entry *ce, const char *name, size_t len) {
  char *lower = static_cast<char *>(__zend_malloc(len + 1));
  zend_str_tolower_copy(lower, name, static_cast<unsigned int>(len));
  zend_function *found = nullptr;
  for (zend_class_entry *c = ce; c && !found; c = c->parent) {
    zend_function *fn;
    if (zend_hash_find(&c->function_table, lower, static_cast<zend_uint>(len) + 1,
                       reinterpret_cast<void **>(&fn)) == SUCCESS) {
      found = fn;
    }
  }
  heldFree(lower);
  return found;
}

}  // namespace standin
