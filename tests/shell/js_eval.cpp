// Evaluates the script read from standard input with JavaScriptCore and
// prints its value as text; "script error: " and the message on failure.
// Built without sanitizers: the engine's own runtime does not mix with them.
#include <jsc/jsc.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main() {
  std::string code((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, code.c_str(), static_cast<gssize>(code.size()));
  int status = 0;
  if (JSCException* exception = jsc_context_get_exception(context)) {
    std::fprintf(stdout, "script error: %s", jsc_exception_get_message(exception));
    status = 1;
  } else {
    char* text = jsc_value_to_string(value);
    std::fputs(text != nullptr ? text : "", stdout);
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  g_object_unref(context);
  return status;
}
