// render_template TEMPLATE FILE: renders a text/template over each object
// of the JSON array in FILE the way the docker command line's inspect does
// once its typed pass has failed: each object decoded into plain maps and
// slices with numbers kept as their text, the template run with
// missingkey=error, each result followed by a line end. Any error is
// printed on standard error and the exit status is 1, with nothing on
// standard output. Standard library only; the tests build it offline.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"text/template"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "render_template: "+format+"\n", args...)
	os.Exit(1)
}

// objects reads the JSON array of FILE, each element kept raw.
func objects(path string) []json.RawMessage {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	var list []json.RawMessage
	if err := json.Unmarshal(data, &list); err != nil {
		fail("%s: %v", path, err)
	}
	return list
}

// render runs tmpl over one raw object decoded into interface values.
func render(tmpl *template.Template, raw json.RawMessage, out *bytes.Buffer) error {
	var doc interface{}
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.UseNumber()
	if err := dec.Decode(&doc); err != nil {
		return err
	}
	if err := tmpl.Execute(out, doc); err != nil {
		return err
	}
	out.WriteByte('\n')
	return nil
}

func main() {
	if len(os.Args) != 3 {
		fail("usage: render_template TEMPLATE FILE")
	}
	tmpl, err := template.New("").Option("missingkey=error").Parse(os.Args[1])
	if err != nil {
		fail("%v", err)
	}
	var out bytes.Buffer
	for _, raw := range objects(os.Args[2]) {
		if err := render(tmpl, raw, &out); err != nil {
			fail("%v", err)
		}
	}
	os.Stdout.Write(out.Bytes())
}
