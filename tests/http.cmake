# The HTTP transport's pure rules: URLs, the proxy choice from the
# environment, and the error of an answer of status 300 or more. The
# transport against real servers is exercised through the dispatcher client
# (dispatcher.cmake).
zorvik_add_test(http_test
  SOURCES http/proxy_test.cpp http/url_test.cpp http/answer_error_test.cpp
  LIBS zorvik_http
  LABELS unit)

# The gzip inflater of streamed answers.
zorvik_add_test(gzip_inflate_test
  SOURCES http/gzip_inflate_test.cpp
  LIBS zorvik_http ZLIB::ZLIB
  LABELS unit)
