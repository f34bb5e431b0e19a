# shellcheck shell=bash
# The Swagger UI site of docs/openapi.yaml: scripts/docs serves it, and
# tests/system/api_browser.sh drives it in a browser. Source it after
# common.sh, from the checkout's root.

# swagger-ui-dist comes from the npm registry into build-docs/ (ignored by
# git), pinned so that every machine shows the same page.
SWAGGER_UI_VERSION=5.36.0

# docs_packages: add the Debian packages that the site needs to
# TARVELIN_PACKAGES (before ensure_packages).
docs_packages() {
  TARVELIN_PACKAGES+=(python3 curl)
  # Debian's npm only where no Node.js has brought its own.
  command -v npm >/dev/null 2>&1 || TARVELIN_PACKAGES+=(npm)
}

# docs_site DIR API_URL: lay out in the empty directory DIR an index page,
# the Swagger UI files and docs/openapi.yaml with its server set to API_URL,
# where "Try it out" sends its requests.
docs_site() {
  local dir=$1 api=$2 dist=build-docs/node_modules/swagger-ui-dist have
  # The URL goes into a sed replacement: no blanks, quotes, "#", "&" or "\".
  local url_re='^https?://[][A-Za-z0-9.:/_~%@+=,-]+$'
  [[ $api =~ $url_re ]] || die "not an http URL: '$api'"

  have=$(node -p 'require(process.argv[1]).version' "$PWD/$dist/package.json" 2>/dev/null || true)
  if [[ $have != "$SWAGGER_UI_VERSION" ]]; then
    log "installing swagger-ui-dist $SWAGGER_UI_VERSION into build-docs/"
    mkdir -p build-docs
    # No install scripts: the package's only dependency runs an analytics
    # ping from one.
    npm install --prefix build-docs --no-save --no-audit --no-fund --ignore-scripts \
      --loglevel=error "swagger-ui-dist@$SWAGGER_UI_VERSION" ||
      die "npm install swagger-ui-dist@$SWAGGER_UI_VERSION failed"
  fi

  cp -- "$dist/swagger-ui.css" "$dist/swagger-ui-bundle.js" "$dist/favicon-32x32.png" "$dir/"
  sed "s#^  - url: http://127.0.0.1:8095\$#  - url: $api#" docs/openapi.yaml >"$dir/openapi.yaml"
  grep -qxF "  - url: $api" "$dir/openapi.yaml" ||
    die "docs/openapi.yaml has no server line '  - url: http://127.0.0.1:8095' to point at $api"
  cat >"$dir/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>tarvelin API</title>
  <link rel="stylesheet" href="swagger-ui.css">
  <link rel="icon" type="image/png" href="favicon-32x32.png">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="swagger-ui-bundle.js"></script>
  <script>
    window.ui = SwaggerUIBundle({ url: "openapi.yaml", dom_id: "#swagger-ui", deepLinking: true });
  </script>
</body>
</html>
HTML
}
