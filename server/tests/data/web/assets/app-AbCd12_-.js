console.log("tovren test asset");
